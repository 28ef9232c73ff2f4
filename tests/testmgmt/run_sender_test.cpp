/*
 * Runs the upload queue against a separate peer process that answers with chosen HTTP statuses or
 * stalls, and reports each request as a line of JSON. Most tests write runs to an outbox on disk,
 * start a RunSender on it, wait until it is idle and then compare four things: the requests the
 * peer saw, the captured log, the events the sender reported and the files left behind. Entries
 * written before start() are picked up from disk, and later ones have to be submitted. The outbox
 * and the event record belong to the fixture, so tests that loop over cases must leave them ready
 * for the next round. The last two tests check plain text and URL helpers without a sender.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "net_util.h"
#include "orvane/http.h"
#include "orvane/run_sender.h"
#include "outbox_detail.h"
#include "peer_process.h"
#include "run_body.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using orvane::RunOutcome;
using orvane::RunStatus;
using orvane::outbox::Clock;
using orvane::outbox::Entry;
using orvane::outbox::EntryMeta;
using orvane::outbox::Outbox;
using orvane::outbox::RunSender;
using orvane::outbox::SenderEvents;
using orvane::outbox::SenderSettings;
using orvane::outbox::SenderTimings;
using orvane::test::LogCapture;
using orvane::test::PeerProcess;
using orvane::test::python_peer;
using orvane::test::read_file;
using orvane::test::TempDir;
using SteadyClock = std::chrono::steady_clock;

const std::string EMAIL = "me@example.org";
const std::string TOKEN = "tok-9f8e7d6c5b4a";
// base64 of "me@example.org:tok-9f8e7d6c5b4a"
const std::string BASIC_TOKEN = "bWVAZXhhbXBsZS5vcmc6dG9rLTlmOGU3ZDZjNWI0YQ==";
// The end of a warning that begins with "WARNING | The run of instance " and the ID.
const std::string TWICE = " may be stored twice: it is sent again after its whole body went out without an answer";

// What the sender told its owner.
struct Told {
    // The callbacks run while the test thread goes on, so both sides take this lock before they
    // touch the fields below.
    std::mutex mutex;
    std::vector<std::int64_t> stored;
    std::vector<std::pair<std::int64_t, long>> refused;
    std::vector<long> held;
    std::vector<std::size_t> waiting;
    std::optional<Clock::time_point> oldest;

    // The callbacks hold a pointer to this object, so it must outlive the sender they are given
    // to. The fixture's member does, as the senders are locals of the test bodies.
    SenderEvents events() {
        SenderEvents e;
        e.stored = [this](const EntryMeta& m) {
            const std::lock_guard lock(mutex);
            stored.push_back(m.instance_id);
        };
        e.refused = [this](const EntryMeta& m, long status) {
            const std::lock_guard lock(mutex);
            refused.emplace_back(m.instance_id, status);
        };
        e.held = [this](long status) {
            const std::lock_guard lock(mutex);
            held.push_back(status);
        };
        e.waiting = [this](std::size_t n, std::optional<Clock::time_point> first) {
            const std::lock_guard lock(mutex);
            waiting.push_back(n);
            oldest = first;
        };
        return e;
    }
};

// A log line with the wait of "retrying in {wait}" replaced by "{wait}".
std::string without_wait(const std::string& line) {
    // The wait is varied at random, so a log can be compared as a whole only once it is masked.
    // Lines without the phrase come back unchanged.
    static const std::regex wait("retrying in .*$");
    return std::regex_replace(line, wait, "retrying in {wait}");
}

std::vector<std::string> without_waits(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        out.push_back(without_wait(line));
    }
    return out;
}

// The waits of the "retrying in" lines, in milliseconds.
std::vector<long> waits_of(const std::vector<std::string>& lines) {
    // Only waits in plain milliseconds or plain seconds are read. One such as "1 min 20 s" matches
    // neither pattern and would be skipped, which is enough for the short timings used with this
    // function.
    static const std::regex ms("retrying in ([0-9]+) ms$");
    static const std::regex s("retrying in ([0-9]+) s$");
    std::vector<long> waits;
    for (const auto& line : lines) {
        std::smatch m;
        if (std::regex_search(line, m, ms)) {
            waits.push_back(std::stol(m[1]));
        } else if (std::regex_search(line, m, s)) {
            waits.push_back(std::stol(m[1]) * 1000);
        }
    }
    return waits;
}

class RunSenderTest : public ::testing::Test {
protected:
    // Declared before the outbox, which is built from its path; members are constructed in this
    // order and destroyed in reverse.
    TempDir root{"orvane-sender"};
    Outbox outbox{root.path() / "outbox"};
    // Retries begin at 100 ms and are capped at 400 ms, and an upload without progress is given up
    // after 1 s, so failures play out quickly.
    SenderTimings fast{100ms, 400ms, 1s, 1s};
    Told told;

    // Runs after the test body has ended and its senders are gone, so it sees what they left on
    // disk: held, refused, foreign or damaged entries. Both the plain token and its form in a
    // Basic authorization header are searched for.
    void TearDown() override {
        // The token is in no file the outbox holds.
        for (const auto& e : fs::recursive_directory_iterator(root.path())) {
            if (e.is_regular_file()) {
                const std::string content = read_file(e.path());
                EXPECT_EQ(content.find(TOKEN), std::string::npos) << e.path();
                EXPECT_EQ(content.find(BASIC_TOKEN), std::string::npos) << e.path();
            }
        }
    }

    static std::string api_url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/api/"; }

    static std::unique_ptr<PeerProcess> peer(std::vector<std::string> args) {
        // The peer gets the right credentials in each test; a test of a rejected login changes the
        // sender's token instead.
        args.insert(args.end(), {"--user", EMAIL, "--password", TOKEN});
        return std::make_unique<PeerProcess>(python_peer("rest_peer.py", std::move(args)));
    }

    static SenderSettings settings(const std::string& url, const std::string& token = TOKEN) {
        // The last value is the project. Together with the URL it decides which entries of the
        // outbox this sender takes.
        return SenderSettings{url, EMAIL, token, "7"};
    }

    // Puts a run without attachments on disk and returns its entry. No sender hears of it: the
    // caller either starts one afterwards or passes the entry to submit().
    Entry write(std::int64_t id, const std::string& url, const std::string& project = "7") {
        EntryMeta m;
        m.instance_id = id;
        m.test_id = "T-" + std::to_string(id);
        m.project_id = project;
        m.api_url = url;
        m.email = EMAIL;
        return outbox.write_run(m, RunOutcome{RunStatus::not_run, "run " + std::to_string(id), {}, {}});
    }

    // The instance IDs of the next `n` requests the peer saw.
    static std::vector<std::int64_t> requests(PeerProcess& p, std::size_t n, std::chrono::milliseconds timeout = 10s) {
        std::vector<std::int64_t> ids;
        for (std::size_t i = 0; i < n; ++i) {
            const auto line = p.read_line(timeout);
            if (!line) {
                break;
            }
            const auto request = json::parse(*line);
            EXPECT_EQ(request["path"], "/api/projects/7/runs.json");
            EXPECT_EQ(request["headers"]["Content-type"], "application/json");
            EXPECT_EQ(request["auth"]["user"], EMAIL);
            ids.push_back(request["body"]["data"]["attributes"]["instance-id"].get<std::int64_t>());
        }
        return ids;
    }
};

TEST_F(RunSenderTest, RetryableFailuresKeepTheEntryUntilItIsStored) {
    const std::string failed = "WARNING | The upload of instance 1 failed (";
    const struct {
        const char* name;
        std::vector<std::string> peer_args;
        std::vector<std::string> log;  // without the stored line
    } cases[] = {
        {"a single 500", {"--sequence", "500"}, {failed + "HTTP 500); retrying in {wait}"}},
        {"502 for a while", {"--sequence", "502,502,502,502"},
         std::vector<std::string>(4, failed + "HTTP 502); retrying in {wait}")},
        {"408 and 429", {"--sequence", "408,429"},
         {failed + "HTTP 408); retrying in {wait}", failed + "HTTP 429); retrying in {wait}"}},
        {"a stall: the body is taken and no answer comes", {"--stall", "30", "--stall-count", "1"},
         {"WARNING | The upload of instance 1 stalled for 1 s; retrying in {wait}",
          "WARNING | The run of instance 1" + TWICE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = peer(c.peer_args);
        const Entry entry = write(1, api_url(p->port()));
        LogCapture log({"pt_api"});
        {
            // The inner scope destroys the sender before the log, the events and the files are
            // checked.
            RunSender sender(outbox, settings(api_url(p->port())), told.events(), fast);
            sender.start();
            EXPECT_TRUE(sender.wait_idle(20s));
        }
        auto expected = c.log;
        expected.push_back("INFO | Results have been uploaded for test T-1");
        EXPECT_EQ(without_waits(log.entries()), expected);
        // 100 ms doubling to the 400 ms cap, each +-20 %.
        const auto waits = waits_of(log.entries());
        for (std::size_t i = 0; i < waits.size(); ++i) {
            // For four failures the bases are 100, 200, 400 and 400 ms. The second wait may thus
            // lie between 160 and 240 ms, while the later ones range from 320 only up to 400,
            // since the cap also applies after the random part. The 1 ms on either side allows for
            // rounding in the text.
            const long base = std::min(100L << i, 400L);
            EXPECT_GE(waits[i], base * 8 / 10 - 1) << i;
            EXPECT_LE(waits[i], std::min(base * 12 / 10, 400L) + 1) << i;
        }
        // One request for each wait, plus the one that was stored.
        EXPECT_EQ(requests(*p, waits.size() + 1), std::vector<std::int64_t>(waits.size() + 1, 1));
        EXPECT_TRUE(outbox.waiting().empty());
        // The marker that the body went out has to go together with the entry.
        EXPECT_FALSE(fs::exists(entry.file.string() + ".sent"));
        const std::lock_guard lock(told.mutex);
        EXPECT_EQ(told.stored, std::vector<std::int64_t>{1});
        EXPECT_EQ(told.waiting.back(), 0u);
        EXPECT_EQ(told.oldest, std::nullopt);
        // The record is shared by all cases, so this case's ID must not be left for the next
        // comparison.
        told.stored.clear();
    }
}

TEST_F(RunSenderTest, RefusedConnectionsAreRetriedUntilTheServiceListens) {
    // Nothing listens on this port until the peer is started on it further down.
    const int port = orvane::test::closed_port();
    write(1, api_url(port));
    write(2, api_url(port));
    LogCapture log({"pt_api"});
    RunSender sender(outbox, settings(api_url(port)), told.events(), fast);
    sender.start();
    // Even at their longest the first four waits add up to 120 + 240 + 400 + 400 = 1160 ms, so
    // there is time for more than the three failures asked for below.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(sender.waiting(), 2u);
    auto p = peer({"--port", std::to_string(port)});
    EXPECT_TRUE(sender.wait_idle(20s));
    EXPECT_EQ(requests(*p, 2), (std::vector<std::int64_t>{1, 2}));

    const auto lines = log.entries();
    // An assertion that ends the test, because the last two lines are accessed by index
    // afterwards.
    ASSERT_GE(lines.size(), 4u);
    const auto refused = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("WARNING | The upload of instance 1 failed (", 0) == 0 &&
               line.find("127.0.0.1") != std::string::npos;
    });
    EXPECT_GE(refused, 3) << "the backoff stays under 400 ms";
    // Apart from the two stored lines, each line is a failure of instance 1. Instance 2 was
    // therefore not tried while the one before it kept failing.
    EXPECT_EQ(refused + 2, static_cast<long>(lines.size()));
    EXPECT_EQ(lines[lines.size() - 2], "INFO | Results have been uploaded for test T-1") << lines[lines.size() - 2];
    EXPECT_EQ(lines.back(), "INFO | Results have been uploaded for test T-2");
}

TEST_F(RunSenderTest, RefusalMovesTheEntryAsideAndTheNextOneGoes) {
    const std::string answer = R"({"errors": [{"title": "instance not found"}]})";
    // The first request gets the 404 from the sequence; --status sets the answer for those after
    // it.
    auto p = peer({"--sequence", "404", "--status", "422", "--body", answer});
    const Entry first = write(1, api_url(p->port()));
    const Entry second = write(2, api_url(p->port()));
    // Read now because the refusal moves the file; the copy in "refused" is compared with this
    // content.
    const std::string second_content = read_file(second.file);
    LogCapture log({"pt_api"});
    RunSender sender(outbox, settings(api_url(p->port())), told.events(), fast);
    sender.start();
    // A refusal is final, so the sender counts as idle although neither run was stored.
    EXPECT_TRUE(sender.wait_idle(10s));
    EXPECT_EQ(requests(*p, 2), (std::vector<std::int64_t>{1, 2}));

    const fs::path refused = outbox.dir() / "refused";
    const std::string url = "http://127.0.0.1:" + std::to_string(p->port()) + "/api/projects/7/runs.json";
    EXPECT_EQ(log.entries(), (std::vector<std::string>{
                                 "ERROR | POST request to " + url + " failed, status code 404",
                                 "ERROR | PractiTest refused the run of instance 1 (404): " + answer +
                                     "; it is kept in " + (refused / first.file.filename()).string(),
                                 "ERROR | POST request to " + url + " failed, status code 422",
                                 "ERROR | PractiTest refused the run of instance 2 (422): " + answer +
                                     "; it is kept in " + (refused / second.file.filename()).string(),
                             }));
    // Beside the moved entry lies a file with the status on its first line and the service's
    // answer after it.
    EXPECT_EQ(read_file(refused / (first.file.filename().string() + ".answer")), "404\n" + answer);
    EXPECT_EQ(read_file(refused / second.file.filename()), second_content);
    EXPECT_TRUE(outbox.waiting().empty());
    const std::lock_guard lock(told.mutex);
    EXPECT_EQ(told.refused, (std::vector<std::pair<std::int64_t, long>>{{1, 404}, {2, 422}}));
    EXPECT_TRUE(told.stored.empty());
}

// A rejected token is no fault of the run, so nothing is moved aside or retried. The queue stops
// at its first entry until another sender is started.
TEST_F(RunSenderTest, RejectedTokenHoldsEveryUploadUntilANewSender) {
    for (const long status : {401L, 403L}) {
        SCOPED_TRACE(status);
        // 401: the peer checks the password; 403: it forbids whatever comes.
        auto p = status == 401 ? peer({}) : peer({"--sequence", "403"});
        write(1, api_url(p->port()));
        write(2, api_url(p->port()));
        {
            LogCapture log({"pt_api"});
            RunSender sender(outbox, settings(api_url(p->port()), status == 401 ? "wrong" : TOKEN), told.events(),
                             fast);
            sender.start();
            // Held entries are still waiting, so the sender does not count as idle and the result
            // is false.
            EXPECT_FALSE(sender.wait_idle(10s));
            EXPECT_EQ(requests(*p, 1), std::vector<std::int64_t>{1});
            // One second is more than twice the longest backoff, so a retry or an attempt with
            // instance 2 would have shown up by then.
            EXPECT_EQ(p->read_line(1s), std::nullopt) << "sent while held";
            EXPECT_EQ(log.entries(), (std::vector<std::string>{
                                         "ERROR | Authentication failed Upload results for test run 1: " + EMAIL,
                                         "ERROR | Uploads held: PractiTest refuses the API token (" +
                                             std::to_string(status) + ")"}));
            EXPECT_EQ(sender.waiting(), 2u);
            // A run that comes while held waits too.
            sender.submit(write(3, api_url(p->port())));
            EXPECT_EQ(sender.waiting(), 3u);
            const std::lock_guard lock(told.mutex);
            EXPECT_EQ(told.held, std::vector<long>{status});
            EXPECT_EQ(told.waiting.back(), 3u);
            // Cleared for the second status, which expects to be the only one reported.
            told.held.clear();
        }
        EXPECT_EQ(outbox.waiting().size(), 3u);
        // The next start, with the right token.
        RunSender again(outbox, settings(api_url(p->port())), told.events(), fast);
        again.start();
        EXPECT_TRUE(again.wait_idle(10s));
        EXPECT_EQ(requests(*p, 3), (std::vector<std::int64_t>{1, 2, 3}));
    }
}

TEST_F(RunSenderTest, RetryAfterIsHonoured) {
    // The 2 s asked for by the service are above the 400 ms cap, so a sender that used its own
    // backoff would come back far too early.
    auto p = peer({"--sequence", "503", "--retry-after", "2"});
    write(1, api_url(p->port()));
    LogCapture log({"pt_api"});
    RunSender sender(outbox, settings(api_url(p->port())), told.events(), fast);
    sender.start();
    ASSERT_EQ(requests(*p, 1), std::vector<std::int64_t>{1});
    const auto first = SteadyClock::now();
    ASSERT_EQ(requests(*p, 1), std::vector<std::int64_t>{1});
    // The clock starts when the test reads the first request, slightly after the sender made it,
    // so 100 ms are allowed for that delay.
    EXPECT_GE(SteadyClock::now() - first, 1900ms);
    EXPECT_TRUE(sender.wait_idle(10s));
    EXPECT_EQ(log.entries().at(0), "WARNING | The upload of instance 1 failed (HTTP 503); retrying in 2 s");
}

TEST_F(RunSenderTest, OrderIsKeptBehindAFailingHead) {
    auto p = peer({"--sequence", "500,500"});
    const std::string url = api_url(p->port());
    std::vector<Entry> entries;
    for (const std::int64_t id : {1, 2, 3}) {
        entries.push_back(write(id, url));
    }
    // Entries come in four ways here: from disk at start, submitted although already on disk,
    // written after the start, and from memory. The two failures of instance 1 hold the queue for
    // at least 80 + 160 ms, so the later runs are added while it is still at the head.
    RunSender sender(outbox, settings(url), told.events(), fast);
    sender.submit(entries[1]);  // waits already on disk: not twice
    sender.start();
    sender.submit(entries[2]);
    sender.submit(write(4, url));
    sender.submit_in_memory(EntryMeta{5, "T-5", "7", url, EMAIL, {}}, RunOutcome{RunStatus::passed, "ok", {}, {}});
    EXPECT_TRUE(sender.wait_idle(10s));
    // Three attempts for instance 1 and one for each other run, in the order they were added.
    EXPECT_EQ(requests(*p, 7), (std::vector<std::int64_t>{1, 1, 1, 2, 3, 4, 5}));
    EXPECT_EQ(p->read_line(300ms), std::nullopt);
    const std::lock_guard lock(told.mutex);
    EXPECT_EQ(told.stored, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    // Counts as runs came and went; never told twice in a row.
    EXPECT_EQ(told.waiting.back(), 0u);
    EXPECT_EQ(std::adjacent_find(told.waiting.begin(), told.waiting.end()), told.waiting.end());
    // The three on disk, instance 4 and the one in memory. Counting a submitted entry twice would
    // give more than 5.
    EXPECT_EQ(*std::max_element(told.waiting.begin(), told.waiting.end()), 5u);
}

TEST_F(RunSenderTest, EntriesOfAnotherProjectOrApiUrlStay) {
    auto p = peer({});
    const std::string url = api_url(p->port());
    // Each of the first two differs from the sender's settings in one respect, the project or the
    // URL.
    write(1, url, "8");
    write(2, "https://elsewhere.example.org/api", "7");
    write(3, "http://127.0.0.1:" + std::to_string(p->port()) + "/api");  // the same URL without its "/"
    LogCapture log({"pt_api"});
    RunSender sender(outbox, settings(url), told.events(), fast);
    sender.start();
    // Entries that belong elsewhere do not keep the sender from being idle, though they stay in
    // the outbox.
    EXPECT_TRUE(sender.wait_idle(10s));
    EXPECT_EQ(requests(*p, 1), std::vector<std::int64_t>{3});
    EXPECT_EQ(log.entries(), (std::vector<std::string>{
                                 "WARNING | 2 runs in the outbox belong to another project or API URL; they stay there",
                                 "INFO | Results have been uploaded for test T-3"}));
    EXPECT_EQ(outbox.waiting().size(), 2u);
}

TEST_F(RunSenderTest, EntryWhoseBodyWentOutBeforeWarnsItMayBeStoredTwice) {
    auto p = peer({"--sequence", "502"});
    Entry entry = write(6, api_url(p->port()));
    outbox.mark_sent(entry);  // as a process killed after the body went out leaves it
    LogCapture log({"pt_api"});
    RunSender sender(outbox, settings(api_url(p->port())), told.events(), fast);
    sender.start();
    EXPECT_TRUE(sender.wait_idle(10s));
    // The warning comes before the first attempt, as the marker was found on disk. It is not
    // repeated after the 502, because that request did get an answer.
    EXPECT_EQ(without_waits(log.entries()), (std::vector<std::string>{
                                                 "WARNING | The run of instance 6" + TWICE,
                                                 "WARNING | The upload of instance 6 failed (HTTP 502); retrying in {wait}",
                                                 "INFO | Results have been uploaded for test T-6"}));
    EXPECT_TRUE(fs::is_empty(outbox.dir() / "refused"));
    EXPECT_EQ(requests(*p, 2), (std::vector<std::int64_t>{6, 6}));
}

TEST_F(RunSenderTest, EntryCutShortAfterItWasQueuedIsNeverSentWhole) {
    TempDir results("orvane-results");
    // 4 MiB of content, about 5.6 million characters in base64, so half of the body is missing
    // after the cut below.
    results.write("big.bin", std::string(4 << 20, 'b'));
    auto p = peer({"--quiet-body"});
    EntryMeta m{7, "T-7", "7", api_url(p->port()), EMAIL, {}};
    const Entry entry = outbox.write_run(m, RunOutcome{RunStatus::passed, "ok", results.path().string(), 1});
    // What comes before the body stays intact; only the second half of the body is lost.
    fs::resize_file(entry.file, entry.body_offset + entry.body_size / 2);
    LogCapture log({"pt_api"});
    RunSender sender(outbox, settings(api_url(p->port())), told.events(), fast);
    sender.start();
    // This entry still carries the size from before the cut, so the damage is met a second time,
    // and yet it may be logged only once.
    sender.submit(entry);  // as if the file were cut after it was written
    EXPECT_TRUE(sender.wait_idle(10s));
    const auto lines = log.entries();
    ASSERT_EQ(lines.size(), 1u) << "once per file";
    EXPECT_EQ(lines[0].rfind("WARNING | Outbox entry " + entry.file.string() + " is damaged (cut short: ", 0), 0u)
        << lines[0];
    // A request need not reach the peer at all. If one does, it must have broken off before the
    // full body size.
    if (const auto line = p->read_line(500ms)) {
        EXPECT_LT(json::parse(*line)["body_size"].get<std::uint64_t>(), entry.body_size);
    }
    EXPECT_TRUE(fs::exists(entry.file)) << "left for a person to look at";
    const std::lock_guard lock(told.mutex);
    EXPECT_TRUE(told.stored.empty());
}

TEST_F(RunSenderTest, StopEndsALongBackoffAndATransferWithinASecond) {
    for (const bool stalled : {false, true}) {
        SCOPED_TRACE(stalled ? "transfer" : "backoff");
        auto p = stalled ? peer({"--stall", "60"}) : peer({"--status", "500"});
        write(stalled ? 2 : 1, api_url(p->port()));
        std::stop_source stop;
        // With a first wait of 60 s and equally generous limits, nothing but the stop can end the
        // backoff or the stalled transfer in the time allowed.
        SenderTimings slow{60s, 5min, 60s, 30s};
        RunSender sender(outbox, settings(api_url(p->port())), told.events(), slow, stop.get_token());
        sender.start();
        ASSERT_EQ(requests(*p, 1).size(), 1u);
        // Gives the sender time to get from the request into its backoff, or to settle in the
        // stalled transfer, before it is stopped.
        std::this_thread::sleep_for(300ms);
        const auto t0 = SteadyClock::now();
        stop.request_stop();
        // The stop wakes the waiting caller as well; the result is false because the run was not
        // stored.
        EXPECT_FALSE(sender.wait_idle(5s));
        EXPECT_LT(SteadyClock::now() - t0, 1500ms);
        EXPECT_EQ(outbox.waiting().size(), 1u);
        // Stopping keeps the entry, so it is removed by hand; otherwise the next round would count
        // two.
        outbox.remove(outbox.waiting().at(0));
    }
    // The destructor stops as well.
    auto p = peer({"--status", "500"});
    write(3, api_url(p->port()));
    auto sender = std::make_unique<RunSender>(outbox, settings(api_url(p->port())), told.events(),
                                              SenderTimings{60s, 5min, 60s, 30s});
    sender->start();
    ASSERT_EQ(requests(*p, 1).size(), 1u);
    const auto t0 = SteadyClock::now();
    sender.reset();
    EXPECT_LT(SteadyClock::now() - t0, 1500ms);
}

TEST_F(RunSenderTest, RunSentFromMemoryIsTheBodyTheOutboxWouldHold) {
    TempDir results("orvane-results");
    results.write("run.log", "log line\n");
    // The explicit length of 10 keeps the zero byte and the one after it, where a plain literal
    // would end at the zero.
    results.write("shot.png", std::string("\x89PNG\r\n\x1a\n\0\xff", 10));
    const RunOutcome outcome{RunStatus::failed, "failed", results.path().string(), 3.5};
    auto p = peer({"--sequence", "500"});
    const EntryMeta m{9, "T-9", "7", api_url(p->port()), EMAIL, {}};
    LogCapture log({"pt_api"});
    RunSender sender(outbox, settings(api_url(p->port())), told.events(), fast);
    sender.start();
    sender.submit_in_memory(m, outcome);
    EXPECT_TRUE(sender.wait_idle(10s));
    // Built by the same function from the same outcome, and compared as parsed JSON, so the layout
    // of the text does not matter.
    const auto expected = json::parse(
        orvane::pt_api::detail::build_run_body(9, outcome, *outcome.folder_path,
                                               orvane::pt_api::detail::attachment_names(outcome))
            .body);
    // The first request is answered with 500 and the second is stored; the retry must carry the
    // same body, attachments included.
    for (int i = 0; i < 2; ++i) {
        const auto line = p->read_line(5s);
        ASSERT_TRUE(line);
        EXPECT_EQ(json::parse(*line)["body"], expected);
    }
    const auto lines = without_waits(log.entries());
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "DEBUG | Sending results to Practitest for test T-9");
    EXPECT_EQ(lines[3], "INFO | Number of attachments = 2");
    EXPECT_EQ(lines[4], "WARNING | The upload of instance 9 failed (HTTP 500); retrying in {wait}");
    EXPECT_EQ(lines[5], "INFO | Results have been uploaded for test T-9");
    EXPECT_TRUE(outbox.waiting().empty());
}

TEST(WaitText, MillisecondsBelowASecondThenHoursMinutesSeconds) {
    using orvane::outbox::detail::limit_text;
    using orvane::outbox::detail::wait_text;
    // From one second on, the wait is rounded to whole seconds, so 4600 ms gives "5 s". Parts that
    // are zero are left out: 60 s is "1 min", while 3723 s is 3600 + 120 + 3 and shows all three.
    const std::pair<std::chrono::milliseconds, const char*> waits[] = {
        {250ms, "250 ms"}, {999ms, "999 ms"}, {1000ms, "1 s"},     {4600ms, "5 s"},
        {60s, "1 min"},    {80s, "1 min 20 s"}, {300s, "5 min"}, {3723s, "1 h 2 min 3 s"},
    };
    for (const auto& [wait, text] : waits) {
        EXPECT_EQ(wait_text(wait), text) << wait.count();
    }
    // A limit keeps its seconds, where wait_text would turn the same 60 s into "1 min".
    EXPECT_EQ(limit_text(60s), "60 s");
    EXPECT_EQ(limit_text(500ms), "500 ms");
}

TEST(CheckApiUrl, NeedsAnHttpSchemeAndAHost) {
    // Extra slashes around the URL are tolerated, as the last one shows.
    for (const char* good : {"https://api.example.org/api/v2/", "http://127.0.0.1:8080", "//https://h/api//"}) {
        EXPECT_NO_THROW(orvane::outbox::check_api_url(good)) << good;
    }
    for (const char* bad : {"api.example.org/api/v2", "ftp://api.example.org", "https://", "https:///api", "///", ""}) {
        EXPECT_THROW(orvane::outbox::check_api_url(bad), orvane::http::InvalidValueError) << bad;
    }
}

}  // namespace
