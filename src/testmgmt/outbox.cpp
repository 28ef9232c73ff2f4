/*
 * Keeps runs and notification records as files whose names, contents and marks are the whole
 * state; an Outbox object holds just the folder's path. write_run() streams a body behind a gap,
 * fills the gap with the header and commits the temporary file under its final name. waiting()
 * reads such entries back, and the sender's steps then change them through marks, renames and
 * unlinks. Records in inflight/ begin with queue_test() or begin_test() and go with end_test().
 * The order of steps matters throughout, as the process may end between two of them.
 */
#include "orvane/outbox.h"

#ifdef _WIN32
#include "win_posix.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "file_sink.h"
#include "orvane/pt_api.h"
#include "outbox_detail.h"
#include "outbox_files.h"
#include "outbox_format.h"
#include "run_body.h"
#include "unique_fd.h"

namespace orvane::outbox {

namespace detail {

std::function<void(std::string_view step)> write_step_hook;

// Warns once per path for the whole process, since waiting() and in_flight() can meet the same
// damaged file on every call. The lock covers just the set, not the logging.
void warn_damaged(const std::filesystem::path& file, const std::string& reason) {
    static std::mutex mutex;
    static std::set<std::filesystem::path> warned;
    {
        const std::lock_guard lock(mutex);
        if (!warned.insert(file).second) {
            return;
        }
    }
    pt_api::logger().warn("Outbox entry " + file.string() + " is damaged (" + reason + "); it is not sent");
}

}  // namespace detail

using namespace detail;

namespace {

namespace fs = std::filesystem;
using pt_api::detail::UniqueFd;

// ".sent" marks whose entry is gone (a process ended between the two removals).
void clean_lone_marks(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (ends_with(name, std::string(ENTRY_SUFFIX) + std::string(SENT_SUFFIX))) {
            fs::path entry = it->path();
            // Drops the last suffix only: "x-7.run.sent" becomes "x-7.run", the entry that the
            // mark belongs to.
            entry.replace_extension();
            std::error_code exists_ec;
            // The mark goes only when the check itself worked. After an error the entry may still
            // be there, and without its mark nothing would tell that its body went out before.
            if (!fs::exists(entry, exists_ec) && !exists_ec) {
                ::unlink(it->path().c_str());
            }
        }
    }
}

}  // namespace

Outbox::Outbox(std::filesystem::path dir) : dir_(std::move(dir)) {
    make_dirs(dir_);
    make_dir(dir_ / REFUSED);
    make_dir(dir_ / INFLIGHT);
    // New files are written in all three folders, so each can hold leftovers; marks lie beside
    // entries in the main folder alone.
    for (const auto& folder : {dir_, dir_ / REFUSED, dir_ / INFLIGHT}) {
        clean_temp_files(folder);
    }
    clean_lone_marks(dir_);
}

const std::filesystem::path& Outbox::dir() const { return dir_; }

Entry Outbox::write_run(const EntryMeta& meta, const RunOutcome& outcome) {
    Entry entry;
    entry.meta = meta;
    // One time serves both the header and the file name, so sorting by name agrees with
    // meta.created.
    const std::int64_t created = next_time_us();
    entry.meta.created = from_us(created);

    const auto names = pt_api::detail::attachment_names(outcome);
    TempFile file(dir_);
    // The header goes first in the file but is written last, when the body's
    // size is known; it is padded to the room the largest size would take.
    const std::size_t room = header_text(entry.meta, std::numeric_limits<std::uint64_t>::max()).size();
    // The extra byte is the line break. If the widest header takes 200 bytes, the body begins at
    // offset 201; a real header of 184 bytes then gets 16 blanks and byte 200 ends the line.
    entry.body_offset = room + 1;
    if (::lseek(file.fd(), static_cast<off_t>(entry.body_offset), SEEK_SET) < 0) {
        throw_errno("Could not write '" + file.path().string() + "'");
    }
    pt_api::detail::FileSink sink(file.fd(), file.path().string());
    sink.on_flush = [] { step("body"); };
    const auto contents = pt_api::detail::write_run_body(meta.instance_id, outcome,
                                                         outcome.folder_path.value_or(""), names, sink);
    // size() counts buffered bytes too, so without this flush the header would promise bytes that
    // the file lacks.
    sink.flush();
    entry.body_size = sink.size();

    std::string header = header_text(entry.meta, entry.body_size);
    header.resize(room, ' ');
    header.push_back('\n');
    for (std::size_t at = 0; at < header.size();) {
        // pwrite() takes its own offset, so the header lands at the start of the file wherever the
        // body's writes ended. A short write goes on from `at`.
        const ssize_t n = ::pwrite(file.fd(), header.data() + at, header.size() - at, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw_errno("Could not write '" + file.path().string() + "'");
        }
        at += static_cast<std::size_t>(n);
    }
    step("header");
    const std::string base = stamp(created) + "-" + std::to_string(meta.instance_id);
    // Later attempts put a number before the suffix, as in "x-7.1.run", so the name still ends the
    // way waiting() looks for.
    entry.file = file.commit(
        [&](int attempt) {
            return attempt == 0 ? base + std::string(ENTRY_SUFFIX)
                                : base + "." + std::to_string(attempt) + std::string(ENTRY_SUFFIX);
        },
        false);

    auto& log = pt_api::logger();
    log.debug("Sending results to Practitest for test " + meta.test_id);
    pt_api::detail::log_attachments(outcome, contents.size());
    return entry;
}

std::vector<Entry> Outbox::waiting() const {
    std::vector<Entry> entries;
    for (const auto& file : listed(dir_, ENTRY_SUFFIX)) {
        // Caught per file, so one damaged entry does not hide the others; any other exception ends
        // the listing.
        try {
            entries.push_back(read_entry(file));
        } catch (const Damaged& e) {
            detail::warn_damaged(file, e.reason);
        }
    }
    return entries;
}

void Outbox::remove(const Entry& entry) {
    // The entry before its mark: a process that ends between the two leaves
    // a lone mark, never an entry that lost the news that it went out.
    unlink_if_there(entry.file);
    unlink_if_there(entry.file.string() + std::string(SENT_SUFFIX));
    sync_dir(dir_);
}

void Outbox::mark_sent(Entry& entry) {
    const fs::path mark = entry.file.string() + std::string(SENT_SUFFIX);
    {
        // The mark is an empty file: its existence says everything. Without O_EXCL, marking an
        // entry that is already marked succeeds as well.
        UniqueFd fd(::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        if (!fd.valid() || ::fsync(fd.get()) != 0) {
            throw_errno("Could not write '" + mark.string() + "'");
        }
    }
    sync_dir(dir_);
    // Changed only after the folder is synced, so a throw above leaves the field as it was.
    entry.sent_before = true;
}

void Outbox::unmark_sent(Entry& entry) {
    unlink_if_there(entry.file.string() + std::string(SENT_SUFFIX));
    sync_dir(dir_);
    entry.sent_before = false;
}

std::filesystem::path Outbox::move_to_refused(const Entry& entry, long status, const std::string& body) {
    const fs::path refused = dir_ / REFUSED;
    const std::string name = entry.file.filename().string();
    // The answer first: a process that ends before the entry moves sends it
    // again at the next start, and the answer is written again.
    write_small(refused, name + std::string(ANSWER_SUFFIX), std::to_string(status) + "\n" + body);
    const fs::path moved = refused / name;
    if (::rename(entry.file.c_str(), moved.c_str()) != 0) {
        throw_errno("Could not move '" + entry.file.string() + "' to '" + moved.string() + "'");
    }
    step("renamed");
    // The entry's new name is made durable before the mark goes and the old folder is synced.
    sync_dir(refused);
    unlink_if_there(entry.file.string() + std::string(SENT_SUFFIX));
    sync_dir(dir_);
    return moved;
}

std::filesystem::path Outbox::queue_test(const InFlight& record) {
    InFlight queued = record;
    queued.queued = true;
    queued.started = {};
    return write_record(queued);
}

void Outbox::start_queued_test(const std::filesystem::path& record, Clock::time_point started) {
    InFlight running;
    try {
        // The record is read back from disk so that its arrival time and the run's details
        // survive; only the two fields below change, and the text goes back under the same name.
        running = read_record(record);
    } catch (const Damaged& e) {
        throw std::system_error(std::make_error_code(std::errc::io_error),
                                "Could not read '" + record.string() + "' (" + e.reason + ")");
    }
    running.queued = false;
    running.started = started;
    write_small(record.parent_path(), record.filename().string(), record_text(running));
}

std::filesystem::path Outbox::begin_test(const InFlight& record) {
    InFlight running = record;
    running.queued = false;
    return write_record(running);
}

std::filesystem::path Outbox::write_record(InFlight record) {
    const fs::path dir = dir_ / INFLIGHT;
    const std::int64_t now = next_time_us();
    // Replaces whatever arrival the caller passed, and shares its time with the file name.
    record.arrived = from_us(now);
    const std::string base = std::to_string(record.instance_id) + "-" + stamp(now);
    TempFile file(dir);
    write_all(file.fd(), record_text(record), file.path());
    step("body");
    return file.commit(
        [&](int attempt) {
            return attempt == 0 ? base + std::string(RECORD_SUFFIX)
                                : base + "." + std::to_string(attempt) + std::string(RECORD_SUFFIX);
        },
        false);
}

void Outbox::end_test(const std::filesystem::path& record) {
    unlink_if_there(record);
    // Makes the removal last. Otherwise a power cut could bring the record back, and in_flight()
    // would report a test that is already dealt with.
    sync_dir(record.parent_path());
}

std::vector<InFlight> Outbox::in_flight() const {
    std::vector<InFlight> records;
    for (const auto& file : listed(dir_ / INFLIGHT, RECORD_SUFFIX)) {
        try {
            records.push_back(read_record(file));
        } catch (const Damaged& e) {
            detail::warn_damaged(file, e.reason);
        }
    }
    // File names here begin with the instance number, so they do not give the order of arrival:
    // instance 12 may have come before instance 7. Records with equal times keep the order in
    // which they were listed.
    std::stable_sort(records.begin(), records.end(),
                     [](const InFlight& a, const InFlight& b) { return a.arrived < b.arrived; });
    return records;
}

}  // namespace orvane::outbox
