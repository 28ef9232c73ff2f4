/*
 * Uploads waiting runs over HTTP from one background thread, one at a time. Runs come from the
 * outbox on disk or from memory and join a queue; run() takes the front one, attempt() sends it
 * once and settle() acts on the outcome. A stored, refused or unreadable run leaves the queue, a
 * failed one stays in front and is tried again after a growing wait, and a hold stops sending with
 * the queue intact. `mutex` guards the queue and its flags, `events_mutex` the callbacks; where
 * both are needed, `events_mutex` is taken first.
 */
#include "orvane/run_sender.h"

#ifdef _WIN32
#include "win_posix.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <thread>

#include "orvane/http.h"
#include "orvane/pt_api.h"
#include "orvane/stop.h"
#include "outbox_detail.h"
#include "run_body.h"
#include "unique_fd.h"

namespace orvane::outbox {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using pt_api::detail::UniqueFd;

// Characters of an answer's body that a log line shows; the refused entry's
// answer file keeps it whole.
constexpr std::size_t LOGGED_ANSWER = 1000;
// Share of the backoff by which a wait may differ either way: 1000 ms becomes 800 to 1200 ms.
constexpr double JITTER = 0.2;

spdlog::logger& log() { return pt_api::logger(); }

// Strips slashes at both ends only: "/a/b//" gives "a/b", and a text of nothing but slashes gives
// an empty one.
std::string trim_slashes(const std::string& text) {
    const auto first = text.find_first_not_of('/');
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of('/') - first + 1);
}

// For plain ASCII, 1200 characters give the first 1000 and "...", while exactly 1000 are shown as
// they are.
std::string logged_answer(const std::string& body) {
    std::string shown = pt_api::detail::first_code_points(body, LOGGED_ANSWER);
    if (shown.size() < body.size()) {
        shown += "...";
    }
    return shown;
}

// The entry's file cannot be read as its header says.
struct Unreadable {
    std::string reason;
};

// One run that waits: an entry on disk, or a body in memory.
struct Item {
    EntryMeta meta;
    // Exactly one of `entry` and `body` is set. size() and read_body() rely on it and dereference
    // the other one unchecked.
    std::optional<Entry> entry;
    std::shared_ptr<const std::string> body;
    // Set when the last piece of the body is asked for and cleared by an answer that is not a
    // success; while it is set, a resend may store the run a second time.
    bool sent_before = false;
    bool twice_told = false;  // the "stored twice" warning is logged once per full send

    std::uint64_t size() const { return entry ? entry->body_size : body->size(); }
};

// How an attempt ended.
struct Attempt {
    enum class End { stored, retry, held, refused, unreadable, stopped } end = End::retry;
    // Stays 0 when no HTTP answer came; held_by() uses that to tell an unusable URL from a refused
    // token.
    long status = 0;
    std::string answer;           // the answer's body
    std::string reason;           // why a retry or a hold
    bool stalled = false;
    std::optional<std::chrono::seconds> retry_after;
};

// A piece of the run's body at `offset`: from memory, or read from the
// entry's file `fd`; throws Unreadable.
std::size_t read_body(const Item& item, int fd, std::uint64_t offset, char* buffer, std::size_t length) {
    if (!item.entry) {
        // Copies `length` bytes as asked, so the caller must not reach beyond size().
        std::memcpy(buffer, item.body->data() + offset, length);
        return length;
    }
    for (;;) {
        // pread() takes an explicit position, so a piece can be asked for again without seeking.
        // It may return fewer bytes than asked; the returned count tells the caller how far it
        // got.
        const ssize_t n = ::pread(fd, buffer, length, static_cast<off_t>(item.entry->body_offset + offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw Unreadable{std::string("it cannot be read: ") + std::strerror(errno)};
        }
        // The end of the file came before the body size that the entry states.
        if (n == 0) {
            throw Unreadable{"cut short: " + std::to_string(offset) + " of " + std::to_string(item.size()) +
                             " body bytes"};
        }
        return static_cast<std::size_t>(n);
    }
}

// How the service's answer ends an attempt.
Attempt judged(http::Response answer) {
    Attempt result;
    result.status = answer.status;
    result.answer = std::move(answer.body);
    if (answer.status >= 200 && answer.status < 300) {
        result.end = Attempt::End::stored;
    } else if (answer.status == 401 || answer.status == 403) {
        result.end = Attempt::End::held;
    } else if (answer.status == 408 || answer.status == 429 || answer.status >= 500) {
        result.end = Attempt::End::retry;
        result.reason = "HTTP " + std::to_string(answer.status);
        if (const auto value = answer.header("Retry-After")) {
            result.retry_after = http::parse_retry_after(*value);
        }
    } else {
        result.end = Attempt::End::refused;
    }
    return result;
}

}  // namespace

namespace detail {

std::string wait_text(milliseconds wait) {
    if (wait < std::chrono::seconds(1)) {
        return std::to_string(std::max<long long>(wait.count(), 0)) + " ms";
    }
    // Rounds to whole seconds first, so the parts below always add up. 3725400 ms becomes 3725 s
    // and gives "1 h 2 min 5 s"; parts that are 0 are left out, so 3600000 ms gives just "1 h".
    const long long seconds = (wait.count() + 500) / 1000;
    std::string text;
    const auto part = [&](long long amount, const char* unit) {
        if (amount > 0) {
            text += (text.empty() ? "" : " ") + std::to_string(amount) + " " + unit;
        }
    };
    part(seconds / 3600, "h");
    part(seconds / 60 % 60, "min");
    part(seconds % 60, "s");
    return text;
}

// Unlike wait_text(), keeps seconds unsplit: 90000 ms gives "90 s", and 1500 ms rounds up to "2
// s".
std::string limit_text(milliseconds limit) {
    if (limit < std::chrono::seconds(1)) {
        return std::to_string(limit.count()) + " ms";
    }
    return std::to_string((limit.count() + 500) / 1000) + " s";
}

}  // namespace detail

// Checks the URL in the trimmed form that the sender also builds its request URL from.
void check_api_url(const std::string& api_url) { http::check_url(trim_slashes(api_url) + "/"); }

struct RunSender::Impl {
    // Held by reference: the outbox must outlive the sender.
    Outbox& outbox;
    SenderSettings settings;
    SenderEvents events;
    SenderTimings timings;
    std::stop_token external_stop;
    std::string base_url;
    std::string url;

    mutable std::mutex mutex;
    // Signalled whenever the queue, `held` or `ended` changes; both the sending thread and
    // wait_idle() wait on it.
    std::condition_variable_any changed;
    std::deque<Item> queue;
    // Files of the queued entries, kept in step with `queue` by enqueue() and pop(). It stops an
    // entry that was submitted before the start from being queued again when load() finds it on
    // disk.
    std::set<fs::path> queued_files;
    bool started = false;
    // Nothing clears it: once held, this sender sends no more, though runs can still be added.
    bool held = false;
    bool ended = false;

    // Event calls never overlap; a count is not told twice in a row.
    std::mutex events_mutex;
    // The last count and oldest creation time reported; guarded by `events_mutex`. Empty at first,
    // so the first report is made even for an empty queue.
    std::optional<std::pair<std::size_t, std::optional<Clock::time_point>>> told;

    http::Client http;
    // Belongs to the sender, not to one run: it grows over failed attempts and goes back to the
    // first wait once a run is stored or refused.
    milliseconds backoff{0};
    std::mt19937_64 random{std::random_device{}()};

    std::optional<std::stop_callback<std::function<void()>>> forward_stop;
    std::jthread thread;  // last: it ends before the members it uses

    // The initialisers read the members, not the parameters that were moved from, so `settings`
    // and `timings` must stay declared before `base_url`, `url` and `backoff`.
    Impl(Outbox& o, SenderSettings s, SenderEvents e, SenderTimings t, std::stop_token stop)
        : outbox(o), settings(std::move(s)), events(std::move(e)), timings(t),
          external_stop(std::move(stop)), base_url(trim_slashes(settings.api_url)),
          url(base_url + "/projects/" + settings.project_id + "/runs.json"), backoff(timings.backoff_first) {}

    // Slashes at the ends of the API URL make no difference, so an entry written with a trailing
    // slash still matches.
    bool ours(const EntryMeta& meta) const {
        return meta.project_id == settings.project_id && trim_slashes(meta.api_url) == base_url;
    }

    template <class Call>
    void tell(Call&& call) {
        const std::lock_guard lock(events_mutex);
        call();
    }

    void tell_waiting() {
        // Held from counting to calling, so that two threads cannot report their counts in the
        // wrong order. The queue's own lock is released before the callback, which may therefore
        // call waiting().
        const std::lock_guard lock(events_mutex);
        std::pair<std::size_t, std::optional<Clock::time_point>> now;
        {
            const std::lock_guard queue_lock(mutex);
            now.first = queue.size();
            for (const auto& item : queue) {
                if (!now.second || item.meta.created < *now.second) {
                    now.second = item.meta.created;
                }
            }
        }
        // The oldest time is compared too: if one run leaves and another joins, the count is the
        // same but a new report is due.
        if (told == now) {
            return;
        }
        told = now;
        if (events.waiting) {
            events.waiting(now.first, now.second);
        }
    }

    // Adds an item unless its file waits already; returns whether it did.
    bool enqueue(Item item) {
        const std::lock_guard lock(mutex);
        // The insert is both test and registration. Runs in memory have no file and are always
        // added.
        if (item.entry && !queued_files.insert(item.entry->file).second) {
            return false;
        }
        queue.push_back(std::move(item));
        changed.notify_all();
        return true;
    }

    void load() {
        std::size_t others = 0;
        for (auto& entry : outbox.waiting()) {
            if (!ours(entry.meta)) {
                ++others;
                continue;
            }
            Item item{entry.meta, entry, nullptr, entry.sent_before};
            enqueue(std::move(item));
        }
        {
            // Runs submitted before the start go among those on disk by age.
            const std::lock_guard lock(mutex);
            // Sorting moves the items, so it has to be done before the thread starts, as run()
            // keeps a pointer to the front one. Runs of equal age keep their order; those
            // submitted later simply go to the back.
            std::stable_sort(queue.begin(), queue.end(),
                             [](const Item& a, const Item& b) { return a.meta.created < b.meta.created; });
        }
        if (others > 0) {
            log().warn(std::to_string(others) +
                       " runs in the outbox belong to another project or API URL; they stay there");
        }
    }

    void pop() {
        {
            const std::lock_guard lock(mutex);
            // The file name has to be read before pop_front() destroys the item. References to
            // that item are dead from then on, so callers must not touch it after pop().
            if (queue.front().entry) {
                queued_files.erase(queue.front().entry->file);
            }
            queue.pop_front();
            changed.notify_all();
        }
        tell_waiting();
    }

    void hold() {
        const std::lock_guard lock(mutex);
        held = true;
        changed.notify_all();
    }

    // The whole body is about to go out: remembered on disk for the next start.
    void mark_sent(Item& item) {
        // Set before the disk is tried, so this process still knows of the send if the mark cannot
        // be written or there is no entry.
        item.sent_before = true;
        if (!item.entry) {
            return;
        }
        try {
            outbox.mark_sent(*item.entry);
        } catch (const std::system_error& e) {
            log().warn("The run of instance " + std::to_string(item.meta.instance_id) +
                       " cannot be marked as sent (" + e.what() + ")");
        }
    }

    void unmark_sent(Item& item) {
        item.sent_before = false;
        // Lets the warning appear again if a later full send also ends without an answer.
        item.twice_told = false;
        if (!item.entry || !item.entry->sent_before) {
            return;
        }
        try {
            outbox.unmark_sent(*item.entry);
        } catch (const std::system_error&) {
            // The mark stays: at worst one needless warning at the next start.
        }
    }

    Attempt attempt(Item& item, const std::stop_token& stop) {
        Attempt result;
        UniqueFd fd;
        // The file is opened anew for each attempt. A run in memory leaves `fd` unset, and
        // read_body() does not use it then.
        if (item.entry) {
            fd = UniqueFd(::open(item.entry->file.c_str(), O_RDONLY | O_CLOEXEC));
            if (!fd.valid()) {
                result.end = Attempt::End::unreadable;
                result.reason = std::string("it cannot be read: ") + std::strerror(errno);
                return result;
            }
        }
        if (item.sent_before && !item.twice_told) {
            item.twice_told = true;
            log().warn("The run of instance " + std::to_string(item.meta.instance_id) +
                       " may be stored twice: it is sent again after its whole body went out without an answer");
        }

        const std::uint64_t size = item.size();
        bool marked = false;
        http::Request request;
        request.method = http::Method::post;
        request.url = url;
        request.headers = {"Content-type: application/json"};
        request.auth = http::BasicAuth{settings.email, settings.access_token};
        request.timeouts.connect = timings.connect;
        request.timeouts.stall = timings.stall;
        request.body_source = http::BodySource{
            size, [&](std::uint64_t offset, char* buffer, std::size_t length) -> std::size_t {
                // Marks before the last piece is handed over, so a crash right after sending still
                // leaves the mark on disk. With 1000 bytes, a request for 600 at offset 0 does not
                // mark; one for 400 at offset 600 does. `marked` keeps this to once per attempt.
                if (!marked && offset + length >= size) {
                    marked = true;
                    mark_sent(item);
                }
                return read_body(item, fd.get(), offset, buffer, length);
            }};

        http::Response answer;
        try {
            answer = http.perform(request, stop);
        } catch (const Interrupted&) {
            // This return and the ones below skip unmark_sent(): no answer came, so a body that
            // went out in full may have been stored and the mark has to stay.
            result.end = Attempt::End::stopped;
            return result;
        } catch (const Unreadable& e) {
            result.end = Attempt::End::unreadable;
            result.reason = e.reason;
            return result;
        } catch (const http::ConnectionError& e) {
            // `end` keeps its default here, which is a retry.
            result.reason = e.what();
            result.stalled = e.cause() == http::ConnectionError::Cause::stalled;
            return result;
        } catch (const http::TransferError& e) {
            result.reason = e.what();
            return result;
        } catch (const http::InvalidValueError& e) {
            // Holds with status 0: the same settings would fail for every other run as well.
            result.end = Attempt::End::held;
            result.reason = e.what();
            return result;
        }

        result = judged(std::move(answer));
        if (result.end != Attempt::End::stored && marked) {
            unmark_sent(item);  // the service answered: it did not store the run
        }
        return result;
    }

    // The wait before the next attempt; the backoff doubles for the one after.
    milliseconds next_wait(const Attempt& a) {
        std::uniform_real_distribution<double> spread(1.0 - JITTER, 1.0 + JITTER);
        // The cap comes after the jitter, so at a backoff_max of 60000 ms the waits lie between
        // 48000 and 60000 ms.
        auto wait = std::min(milliseconds(static_cast<milliseconds::rep>(backoff.count() * spread(random))),
                             timings.backoff_max);
        backoff = std::min(backoff * 2, timings.backoff_max);
        if (a.retry_after) {
            // The service's own wait, and never a resend without any pause.
            wait = std::max<milliseconds>(*a.retry_after,
                                          std::min<milliseconds>(std::chrono::seconds(1), timings.backoff_first));
        }
        return wait;
    }

    void stored(const Item& item) {
        const EntryMeta meta = item.meta;
        // Removed from disk before the callback and the pop, so a crash later on cannot send the
        // run again. If removal fails, the run still leaves the queue and is not resent by this
        // sender.
        if (item.entry) {
            try {
                outbox.remove(*item.entry);
            } catch (const std::system_error& e) {
                log().warn("The run of instance " + std::to_string(item.meta.instance_id) +
                           " is stored, but its entry cannot be removed (" + e.what() +
                           "); it is sent again at the next start");
            }
        }
        log().info("Results have been uploaded for test " + meta.test_id);
        backoff = timings.backoff_first;
        tell([&] {
            if (events.stored) {
                events.stored(meta);
            }
        });
        pop();
    }

    void refused(const Item& item, const Attempt& a) {
        const EntryMeta meta = item.meta;
        const std::string id = std::to_string(meta.instance_id);
        log().error("POST request to " + url + " failed, status code " + std::to_string(a.status));
        std::string kept;
        if (!item.entry) {
            kept = "; it was sent from memory and is not kept";
        } else {
            try {
                // The status and the whole answer are handed over with the entry; the log line
                // below shows only a shortened answer.
                kept = "; it is kept in " + outbox.move_to_refused(*item.entry, a.status, a.answer).string();
            } catch (const std::system_error& e) {
                kept = "; it stays in " + item.entry->file.string() + " (" + e.what() + ")";
            }
        }
        log().error("PractiTest refused the run of instance " + id + " (" + std::to_string(a.status) +
                    "): " + logged_answer(a.answer) + kept);
        backoff = timings.backoff_first;
        tell([&] {
            if (events.refused) {
                events.refused(meta, a.status);
            }
        });
        // Dropped from the queue even if the move failed, so that one refused run does not block
        // those behind it.
        pop();
    }

    void held_by(const Item& item, const Attempt& a) {
        // No HTTP status exists here, so the `held` event, which carries one, is not raised.
        if (a.status == 0) {
            log().error("Uploads held: the API URL cannot be used (" + a.reason + ")");
            hold();
            return;
        }
        log().error("Authentication failed Upload results for test run " +
                    std::to_string(item.meta.instance_id) + ": " + settings.email);
        log().error("Uploads held: PractiTest refuses the API token (" + std::to_string(a.status) + ")");
        // Comes before the callback, so wait_idle() can return without waiting for it. The run is
        // not popped and keeps its place in front.
        hold();
        tell([&] {
            if (events.held) {
                events.held(a.status);
            }
        });
    }

    // Handles how an attempt ended; false when a stop ended the wait after it.
    bool settle(Item& item, const Attempt& a, const std::stop_token& stop) {
        switch (a.end) {
        case Attempt::End::stored:
            stored(item);
            return true;
        case Attempt::End::refused:
            refused(item, a);
            return true;
        case Attempt::End::held:
            held_by(item, a);
            return true;
        case Attempt::End::unreadable:
            // `entry` is set here: only runs with a file can end as unreadable, both when opening
            // and in read_body(). The backoff is left as it is.
            detail::warn_damaged(item.entry->file, a.reason);
            pop();
            return true;
        case Attempt::End::retry:
            break;
        case Attempt::End::stopped:
            return false;
        }
        const std::string id = std::to_string(item.meta.instance_id);
        const milliseconds wait = next_wait(a);
        if (a.stalled) {
            log().warn("The upload of instance " + id + " stalled for " + detail::limit_text(timings.stall) +
                       "; retrying in " + detail::wait_text(wait));
        } else {
            log().warn("The upload of instance " + id + " failed (" + a.reason + "); retrying in " +
                       detail::wait_text(wait));
        }
        // The run stays at the front, so the runs behind it wait as well until it is settled.
        return sleep_for(stop, wait);
    }

    void run(std::stop_token stop) {
        for (;;) {
            Item* item = nullptr;
            {
                std::unique_lock lock(mutex);
                // After a stop, wait() returns the value of the predicate. With nothing to send
                // that is false and the loop ends; with a run ready the loop goes on, and the stop
                // reaches attempt() through the same token.
                if (!changed.wait(lock, stop, [&] { return !queue.empty() && !held; })) {
                    break;
                }
                // Only this thread takes items out, and adding at the back
                // leaves references to the others valid.
                item = &queue.front();
            }
            // The lock is not held while sending, so runs can be added and counted meanwhile.
            // `item` may be gone once settle() returns.
            if (!settle(*item, attempt(*item, stop), stop)) {
                break;
            }
        }
        const std::lock_guard lock(mutex);
        // Wakes wait_idle(), which would otherwise wait out its timeout for a queue that no one
        // empties any more.
        ended = true;
        changed.notify_all();
    }
};

// Sends nothing yet: runs submitted before start() wait in the queue.
RunSender::RunSender(Outbox& outbox, SenderSettings settings, SenderEvents events, SenderTimings timings,
                     std::stop_token stop)
    : impl_(std::make_unique<Impl>(outbox, std::move(settings), std::move(events), timings, std::move(stop))) {}

RunSender::~RunSender() {
    // Goes first: destroying the callback waits for one running on another thread, so none can
    // touch `thread` afterwards. The join then waits for the current attempt to end.
    impl_->forward_stop.reset();
    if (impl_->thread.joinable()) {
        impl_->thread.request_stop();
        impl_->thread.join();
    }
}

void RunSender::start() {
    {
        const std::lock_guard lock(impl_->mutex);
        // A second call does nothing, so there is never more than one sending thread.
        if (impl_->started) {
            return;
        }
        impl_->started = true;
    }
    impl_->load();
    impl_->tell_waiting();
    impl_->thread = std::jthread([impl = impl_.get()](std::stop_token stop) { impl->run(std::move(stop)); });
    // Must follow the creation of the thread: if the external stop was already requested, the
    // callback runs at once, right here, and needs a thread to stop.
    impl_->forward_stop.emplace(impl_->external_stop, [impl = impl_.get()] { impl->thread.request_stop(); });
}

void RunSender::submit(Entry entry) {
    // Both values are copied before `entry` is moved into the item. The project and API URL are
    // not compared here as load() does, so the caller must pass only entries meant for this
    // sender.
    EntryMeta meta = entry.meta;
    const bool sent_before = entry.sent_before;
    if (impl_->enqueue(Item{std::move(meta), std::move(entry), nullptr, sent_before})) {
        impl_->tell_waiting();
    }
}

void RunSender::submit_in_memory(const EntryMeta& meta, const RunOutcome& outcome) {
    // Built on the caller's thread: a file that cannot be read throws from here, and nothing is
    // queued. Files changed after this call no longer affect the upload.
    auto payload = pt_api::detail::build_run_body(meta.instance_id, outcome, outcome.folder_path.value_or(""),
                                                  pt_api::detail::attachment_names(outcome));
    log().debug("Sending results to Practitest for test " + meta.test_id);
    pt_api::detail::log_attachments(outcome, payload.contents.size());
    Item item{meta, std::nullopt, std::make_shared<const std::string>(std::move(payload.body)), false};
    // A missing creation time would otherwise count as the oldest and sort the run to the front in
    // load().
    if (item.meta.created == Clock::time_point{}) {
        item.meta.created = Clock::now();
    }
    impl_->enqueue(std::move(item));
    impl_->tell_waiting();
}

std::size_t RunSender::waiting() const {
    const std::lock_guard lock(impl_->mutex);
    // Includes the run being sent at the moment and those kept back by a hold.
    return impl_->queue.size();
}

bool RunSender::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    // Ends early on a hold or after the thread's end, since the queue will not empty then; the
    // result is true only if no run is left. Before start(), a queue with runs in it uses up the
    // whole timeout.
    impl_->changed.wait_for(lock, timeout,
                            [&] { return impl_->queue.empty() || impl_->held || impl_->ended; });
    return impl_->queue.empty();
}

}  // namespace orvane::outbox
