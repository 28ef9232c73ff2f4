#ifdef _WIN32
#include <process.h>
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "orvane/outbox.h"
#include "outbox_detail.h"
#include "run_body.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using orvane::RunOutcome;
using orvane::RunStatus;
using orvane::outbox::Entry;
using orvane::outbox::EntryMeta;
using orvane::outbox::InFlight;
using orvane::outbox::Outbox;
using orvane::test::LogCapture;
using orvane::test::read_file;
using orvane::test::TempDir;

EntryMeta meta(std::int64_t instance) {
    EntryMeta m;
    m.instance_id = instance;
    m.test_id = "T-" + std::to_string(instance);
    m.project_id = "7";
    m.api_url = "https://api.example.org/api/v2/";
    m.email = "me@example.org";
    return m;
}

// Bytes that do not repeat in short cycles, so a misplaced piece shows.
std::string bytes(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& c : out) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 23);
    }
    return out;
}

std::string body_of(const Entry& entry) {
    const std::string file = read_file(entry.file);
    return file.substr(entry.body_offset, entry.body_size);
}

std::string expected_body(std::int64_t instance, const RunOutcome& outcome) {
    namespace d = orvane::pt_api::detail;
    return d::build_run_body(instance, outcome, outcome.folder_path.value_or(""), d::attachment_names(outcome))
        .body;
}

// The names in `dir` (not in its sub-folders).
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (!e.is_directory()) {
            names.push_back(e.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

#ifdef _WIN32
// Windows has no owner-only modes (the profile's ACLs keep the files
// private): a folder reads as 0700 and a file as 0600 when they exist.
unsigned mode_of(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return 0;
    }
    return fs::is_directory(path, ec) ? 0700u : 0600u;
}
#else
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}
#endif

class OutboxTest : public ::testing::Test {
protected:
    TempDir root{"orvane-outbox"};
    TempDir results{"orvane-results"};
    fs::path dir = root.path() / "state" / "outbox";
};

TEST_F(OutboxTest, EntryHoldsTheBodyAsTheClientWouldSendIt) {
    results.write("run.log", "log line\n");
    results.write("empty.txt", "");
    results.write("video.bin", bytes(3 * 1024 * 1024 + 2, 1));  // several buffers, not a multiple of 3
    results.write(".hidden", "not attached");
    fs::create_directory(results.path() / "sub");
    results.write("sub/inner.txt", "not attached");
    const struct {
        const char* name;
        RunOutcome outcome;
        std::size_t attachments;
    } cases[] = {
        {"folder", RunOutcome{RunStatus::passed, std::string(300, 'o'), results.path().string(), 12.5}, 3},
        {"not run", RunOutcome{RunStatus::not_run, "Kestrun is unreachable", {}, {}}, 0},
        {"folder gone", RunOutcome{RunStatus::failed, "f", (results.path() / "gone").string(), "00:01:02"}, 0},
    };
    Outbox outbox(dir);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir.parent_path()), 0700u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log({"pt_api"});
        const auto before = std::chrono::system_clock::now();
        const Entry written = outbox.write_run(meta(41), c.outcome);
        // The stamp keeps whole microseconds.
        EXPECT_GE(written.meta.created, std::chrono::floor<std::chrono::microseconds>(before));
        EXPECT_EQ(mode_of(written.file), 0600u);
        EXPECT_EQ(written.file.parent_path(), dir);
        EXPECT_EQ(body_of(written), expected_body(41, c.outcome));
        EXPECT_EQ(fs::file_size(written.file), written.body_offset + written.body_size);

        std::vector<std::string> expected_log = {"DEBUG | Sending results to Practitest for test T-41"};
        for (const auto& name : orvane::pt_api::detail::attachment_names(c.outcome)) {
            expected_log.push_back("DEBUG | " + name);
        }
        expected_log.push_back("INFO | Number of attachments = " + std::to_string(c.attachments));
        EXPECT_EQ(log.entries(), expected_log);

        const auto waiting = outbox.waiting();
        ASSERT_EQ(waiting.size(), 1u);
        const Entry& read = waiting[0];
        EXPECT_EQ(read.file, written.file);
        EXPECT_EQ(read.meta.instance_id, 41);
        EXPECT_EQ(read.meta.test_id, "T-41");
        EXPECT_EQ(read.meta.project_id, "7");
        EXPECT_EQ(read.meta.api_url, "https://api.example.org/api/v2/");
        EXPECT_EQ(read.meta.email, "me@example.org");
        EXPECT_EQ(read.meta.created, written.meta.created);
        EXPECT_EQ(read.body_offset, written.body_offset);
        EXPECT_EQ(read.body_size, written.body_size);
        EXPECT_FALSE(read.sent_before);
        outbox.remove(read);
        EXPECT_TRUE(outbox.waiting().empty());
        EXPECT_TRUE(names_in(dir).empty());
    }
}

TEST_F(OutboxTest, WaitingEntriesComeOldestFirstAndSurviveANewOutbox) {
    {
        Outbox outbox(dir);
        for (const std::int64_t id : {30, 10, 20, 10}) {
            outbox.write_run(meta(id), RunOutcome{RunStatus::not_run, "x", {}, {}});
        }
    }
    std::vector<std::int64_t> ids;
    orvane::outbox::Clock::time_point last{};
    for (const auto& entry : Outbox(dir).waiting()) {
        ids.push_back(entry.meta.instance_id);
        EXPECT_GT(entry.meta.created, last);
        last = entry.meta.created;
    }
    EXPECT_EQ(ids, (std::vector<std::int64_t>{30, 10, 20, 10}));
}

TEST_F(OutboxTest, DamagedEntriesAreSkippedWithOneWarningAndStay) {
    Outbox outbox(dir);
    results.write("a.log", bytes(5000, 2));
    const RunOutcome outcome{RunStatus::passed, "ok", results.path().string(), 1};
    const Entry whole = outbox.write_run(meta(1), outcome);
    const std::string good = read_file(whole.file);
    const auto body_start = static_cast<std::ptrdiff_t>(whole.body_offset);
    const struct {
        const char* name;
        std::string content;
        std::string reason;
    } cases[] = {
        {"cut short", good.substr(0, good.size() - 100), "cut short: " + std::to_string(whole.body_size - 100) +
                                                         " of " + std::to_string(whole.body_size) + " body bytes"},
        {"header only", good.substr(0, whole.body_offset), "cut short: 0 of " + std::to_string(whole.body_size) +
                                                           " body bytes"},
        {"cut in the header", good.substr(0, 20), "it has no header line"},
        {"empty", "", "it has no header line"},
        {"too long", good + "x", "longer than its header says"},
        {"header not JSON", "{\"orvane_outbox\":1,\n" + good.substr(body_start), "the header is not JSON"},
        {"header of another kind", R"({"orvane_outbox":2})" "\n{}", "the header is of another format"},
        {"member missing", R"({"orvane_outbox":1,"instance_id":3})" "\n{}", "the header has no test_id"},
        {"member of the wrong type", std::string(R"({"orvane_outbox":1,"instance_id":"3")") + "}\n{}",
         "the header's instance_id is not valid"},
    };
    std::vector<std::string> expected_log;
    int n = 0;
    for (const auto& c : cases) {
        const auto file = dir / ("20000101T000000.00000" + std::to_string(n++) + "Z-9.run");
        std::ofstream(file, std::ios::binary) << c.content;
        expected_log.push_back("WARNING | Outbox entry " + file.string() + " is damaged (" + c.reason +
                               "); it is not sent");
    }
    LogCapture log({"pt_api"});
    for (int round = 0; round < 2; ++round) {
        const auto waiting = outbox.waiting();
        ASSERT_EQ(waiting.size(), 1u);
        EXPECT_EQ(waiting[0].file, whole.file);
    }
    EXPECT_EQ(log.entries(), expected_log);  // once per file
    EXPECT_EQ(names_in(dir).size(), std::size(cases) + 1);
}

TEST_F(OutboxTest, MarksRefusalsAndInFlightRecords) {
    Outbox outbox(dir);
    Entry entry = outbox.write_run(meta(5), RunOutcome{RunStatus::failed, "f", {}, {}});
    const std::string content = read_file(entry.file);

    outbox.mark_sent(entry);
    EXPECT_TRUE(entry.sent_before);
    EXPECT_TRUE(Outbox(dir).waiting().at(0).sent_before);
    outbox.unmark_sent(entry);
    EXPECT_FALSE(entry.sent_before);
    EXPECT_FALSE(outbox.waiting().at(0).sent_before);

    outbox.mark_sent(entry);
    const auto moved = outbox.move_to_refused(entry, 422, R"({"errors": [{"title": "bad"}]})");
    EXPECT_EQ(moved, dir / "refused" / entry.file.filename());
    EXPECT_EQ(read_file(moved), content);
    EXPECT_EQ(read_file(moved.string() + ".answer"), "422\n{\"errors\": [{\"title\": \"bad\"}]}");
    EXPECT_EQ(mode_of(moved.string() + ".answer"), 0600u);
    EXPECT_TRUE(outbox.waiting().empty());
    EXPECT_TRUE(names_in(dir).empty()) << "the mark went too";

    InFlight record;
    record.instance_id = 77;
    record.test_id = "T-77";
    record.project_id = "7";
    record.api_url = "https://api.example.org";
    record.email = "me@example.org";
    record.started = std::chrono::system_clock::now();
    const auto path = outbox.begin_test(record);
    EXPECT_EQ(mode_of(path), 0600u);
    const auto records = Outbox(dir).in_flight();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].file, path);
    EXPECT_EQ(records[0].instance_id, 77);
    EXPECT_EQ(records[0].test_id, "T-77");
    EXPECT_EQ(records[0].project_id, "7");
    EXPECT_EQ(records[0].api_url, "https://api.example.org");
    EXPECT_EQ(records[0].email, "me@example.org");
    EXPECT_EQ(std::chrono::floor<std::chrono::microseconds>(records[0].started),
              std::chrono::floor<std::chrono::microseconds>(record.started));

    std::ofstream(dir / "inflight" / "78-x.json") << R"({"orvane_inflight":1,"instance_id":)";
    LogCapture log({"pt_api"});
    EXPECT_EQ(outbox.in_flight().size(), 1u);
    EXPECT_EQ(log.entries(), std::vector<std::string>{"WARNING | Outbox entry " + (dir / "inflight" / "78-x.json").string() +
                                                      " is damaged (the record is not JSON); it is not sent"});
    outbox.end_test(path);
    EXPECT_TRUE(outbox.in_flight().empty());
}

InFlight in_flight_record(std::int64_t instance) {
    InFlight record;
    record.instance_id = instance;
    record.test_id = "T-" + std::to_string(instance);
    record.project_id = "7";
    record.api_url = "https://api.example.org";
    record.email = "me@example.org";
    return record;
}

// A queued notification's record: written without a start time, made that of
// a started script in place, and listed in the order of arrival beside
// records of scripts that started at once and records written before queued
// notifications were recorded.
TEST_F(OutboxTest, QueuedRecordsStartInPlaceAndComeInTheOrderOfArrival) {
    using std::chrono::floor;
    using std::chrono::microseconds;
    Outbox outbox(dir);
    const auto hour_ago = std::chrono::system_clock::now() - std::chrono::hours(1);
    // Written by the earlier form of the record: no arrival, an hour ago.
    std::ofstream(dir / "inflight" / "40-20000101T000000.000000Z.json")
        << R"({"orvane_inflight":1,"instance_id":40,"test_id":"T-40","project_id":"7",)"
        << R"("api_url":"https://api.example.org","email":"me@example.org","started_us":)"
        << std::chrono::duration_cast<microseconds>(hour_ago.time_since_epoch()).count() << "}\n";
    const auto before = std::chrono::system_clock::now();
    const fs::path first = outbox.queue_test(in_flight_record(41));
    InFlight direct = in_flight_record(42);
    direct.started = std::chrono::system_clock::now();
    outbox.begin_test(direct);
    const fs::path last = outbox.queue_test(in_flight_record(43));
    EXPECT_EQ(mode_of(first), 0600u);

    auto records = Outbox(dir).in_flight();
    ASSERT_EQ(records.size(), 4u);
    std::vector<std::int64_t> order;
    for (const auto& r : records) {
        order.push_back(r.instance_id);
    }
    EXPECT_EQ(order, (std::vector<std::int64_t>{40, 41, 42, 43}));
    EXPECT_FALSE(records[0].queued);
    EXPECT_EQ(records[0].started, floor<microseconds>(hour_ago));
    EXPECT_EQ(records[0].arrived, records[0].started);
    EXPECT_TRUE(records[1].queued);
    EXPECT_EQ(records[1].file, first);
    EXPECT_EQ(records[1].test_id, "T-41");
    EXPECT_EQ(records[1].email, "me@example.org");
    EXPECT_GE(records[1].arrived, floor<microseconds>(before));
    EXPECT_FALSE(records[2].queued);
    EXPECT_EQ(records[2].started, floor<microseconds>(direct.started));
    EXPECT_TRUE(records[3].queued);

    const auto started = std::chrono::system_clock::now();
    outbox.start_queued_test(first, started);
    records = outbox.in_flight();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[1].file, first) << "in place";
    EXPECT_FALSE(records[1].queued);
    EXPECT_EQ(records[1].started, floor<microseconds>(started));
    EXPECT_LT(records[1].arrived, records[2].arrived) << "its arrival kept";
    EXPECT_EQ(records[1].test_id, "T-41");

    // A record that is gone, or that cannot be read, cannot start.
    outbox.end_test(last);
    EXPECT_THROW(outbox.start_queued_test(last, started), std::system_error);
    EXPECT_FALSE(fs::exists(last)) << "not made again";
    const fs::path broken = dir / "inflight" / "44-x.json";
    std::ofstream(broken) << R"({"orvane_inflight":1,"instance_id":44,"test_id":"T-44","project_id":"7",)"
                          << R"("api_url":"u","email":"e"})";
    orvane::test::quiet_logs();
    EXPECT_THROW(outbox.start_queued_test(broken, started), std::system_error);
    EXPECT_EQ(outbox.in_flight().size(), 3u) << "neither a start nor an arrival: damaged";
}

TEST_F(OutboxTest, EntryThatCannotBeWrittenLeavesNothingBehind) {
    results.write("a.log", bytes(1 << 20, 3));
    const RunOutcome outcome{RunStatus::passed, "ok", results.path().string(), 1};
    Outbox outbox(dir);
#ifndef _WIN32
    const auto expect_nothing_left = [&] {
        EXPECT_TRUE(names_in(dir).empty()) << names_in(dir).size();
        EXPECT_TRUE(outbox.waiting().empty());
    };

    {
        SCOPED_TRACE("an attachment that cannot be read");
        fs::create_symlink(results.path() / "removed.log", results.path() / "dangling.log");
        LogCapture log({"pt_api"});
        EXPECT_THROW(outbox.write_run(meta(1), outcome), std::system_error);
        EXPECT_TRUE(log.entries().empty());
        expect_nothing_left();
        fs::remove(results.path() / "dangling.log");
    }
    {
        SCOPED_TRACE("no space: the file may not grow beyond 64 KiB");
        struct rlimit old {};
        ::getrlimit(RLIMIT_FSIZE, &old);
        const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old;
        small.rlim_cur = 64 * 1024;
        ::setrlimit(RLIMIT_FSIZE, &small);
        try {
            outbox.write_run(meta(2), outcome);
            ADD_FAILURE() << "no failure";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), EFBIG) << e.what();
        }
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, old_handler);
        expect_nothing_left();
    }
    if (::geteuid() != 0) {
        SCOPED_TRACE("no permission");
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_THROW(outbox.write_run(meta(3), outcome), std::system_error);
        fs::permissions(dir, fs::perms::owner_all);
        expect_nothing_left();
    }
#endif
    // A folder that cannot be made.
    root.write("file", "");
    EXPECT_THROW(Outbox(root.path() / "file" / "outbox"), std::system_error);
}

#ifndef _WIN32
// Runs `work` in a child process that kills itself with SIGKILL at write
// step `kill_at` (counting from 1). Returns whether the child was killed
// (false: the work ended before that step).
bool killed_at_step(int kill_at, const std::function<void()>& work) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int steps = 0;
        orvane::outbox::detail::write_step_hook = [&](std::string_view) {
            if (++steps == kill_at) {
                ::kill(::getpid(), SIGKILL);
            }
        };
        try {
            work();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 0);
        return false;
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    return true;
}

TEST_F(OutboxTest, KillAtAnyStepLeavesTheWholeFileOrNone) {
    results.write("big.bin", bytes(3 * 1024 * 1024, 4));  // several body steps
    const RunOutcome outcome{RunStatus::passed, "ok", results.path().string(), 1};
    const std::string expected = expected_body(8, outcome);
    orvane::test::quiet_logs();
    {
        Outbox outbox(dir);
        Entry refused = outbox.write_run(meta(9), RunOutcome{RunStatus::failed, "r", {}, {}});
        outbox.mark_sent(refused);
    }
    Entry to_refuse = Outbox(dir).waiting().at(0);

    // A queued record whose script starts: the kill leaves it queued or started.
    fs::path waiting_record = Outbox(dir).queue_test(in_flight_record(6));
    const auto only_record_of = [&](Outbox& o, std::int64_t instance) {
        std::vector<InFlight> found;
        for (const auto& r : o.in_flight()) {
            if (r.instance_id == instance) {
                found.push_back(r);
            }
        }
        EXPECT_LE(found.size(), 1u);
        return found.empty() ? std::optional<InFlight>() : found[0];
    };

    struct Step {
        const char* name;
        std::function<void()> work;
        // Checks the folder after a kill (or the end); whether the work's
        // effect is there.
        std::function<bool(Outbox&)> done;
        // Undoes a finished work, so that the next kill starts from the same state.
        std::function<void(Outbox&)> undo;
    };
    const Step steps[] = {
        {"write_run", [&] { Outbox(dir).write_run(meta(8), outcome); },
         [&](Outbox& o) {
             int found = 0;
             for (const auto& e : o.waiting()) {
                 if (e.meta.instance_id == 8) {
                     EXPECT_EQ(body_of(e), expected);
                     ++found;
                 }
             }
             EXPECT_LE(found, 1);
             return found == 1;
         },
         [&](Outbox& o) {
             for (const auto& e : o.waiting()) {
                 if (e.meta.instance_id == 8) {
                     o.remove(e);
                 }
             }
         }},
        {"begin_test", [&] { Outbox(dir).begin_test(in_flight_record(8)); },
         [&](Outbox& o) { return only_record_of(o, 8).has_value(); },
         [&](Outbox& o) { o.end_test(only_record_of(o, 8)->file); }},
        {"queue_test", [&] { Outbox(dir).queue_test(in_flight_record(9)); },
         [&](Outbox& o) {
             const auto record = only_record_of(o, 9);
             EXPECT_TRUE(!record || record->queued);
             return record.has_value();
         },
         [&](Outbox& o) { o.end_test(only_record_of(o, 9)->file); }},
        {"start_queued_test",
         [&] { Outbox(dir).start_queued_test(waiting_record, std::chrono::system_clock::now()); },
         [&](Outbox& o) {
             const auto record = only_record_of(o, 6);
             EXPECT_TRUE(record.has_value()) << "never without a record";
             return record && !record->queued;
         },
         [&](Outbox& o) {
             o.end_test(waiting_record);
             waiting_record = o.queue_test(in_flight_record(6));
         }},
        {"move_to_refused", [&] { Outbox(dir).move_to_refused(to_refuse, 400, "bad"); },
         [&](Outbox& o) {
             const auto entries = o.waiting();
             const bool waiting = std::any_of(entries.begin(), entries.end(),
                                              [](const Entry& e) { return e.meta.instance_id == 9; });
             const bool moved = fs::exists(dir / "refused" / to_refuse.file.filename());
             EXPECT_NE(waiting, moved) << "in exactly one place";
             if (moved) {
                 EXPECT_EQ(read_file(dir / "refused" / (to_refuse.file.filename().string() + ".answer")), "400\nbad");
             }
             return moved;
         },
         [&](Outbox&) { fs::rename(dir / "refused" / to_refuse.file.filename(), to_refuse.file); }},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        bool seen_none = false;
        bool seen_whole = false;
        for (int kill_at = 1;; ++kill_at) {
            SCOPED_TRACE(kill_at);
            const bool killed = killed_at_step(kill_at, s.work);
            LogCapture log({"pt_api"});
            Outbox after(dir);  // removes the dead child's temporary files
            const bool done = s.done(after);
            (done ? seen_whole : seen_none) = true;
            EXPECT_TRUE(log.entries().empty()) << log.entries().front();
            for (const auto& folder : {dir, dir / "inflight", dir / "refused"}) {
                for (const auto& name : names_in(folder)) {
                    EXPECT_NE(name[0], '.') << "left behind: " << name;
                }
            }
            if (!killed) {
                EXPECT_TRUE(done);
                break;
            }
            if (done) {
                s.undo(after);
            }
        }
        EXPECT_TRUE(seen_none);
        EXPECT_TRUE(seen_whole);
    }
}

#endif

TEST_F(OutboxTest, LeftoversOfAKilledProcessAreIgnoredThenCleaned) {
    Outbox outbox(dir);
    const Entry entry = outbox.write_run(meta(1), RunOutcome{RunStatus::failed, "f", {}, {}});
    // A temporary file of a process that is gone, one of a live process (ours),
    // and a mark whose entry went.
#ifdef _WIN32
    // No process has this ID: Windows' IDs are multiples of 4.
    const int gone = 0x7FFFFFF1;
#else
    const pid_t gone = [] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::_exit(0);
        }
        ::waitpid(pid, nullptr, 0);
        return pid;
    }();
#endif
    const auto dead = dir / (".tmp-" + std::to_string(gone) + "-1");
    const auto live = dir / (".tmp-" + std::to_string(::getpid()) + "-999");
    std::ofstream(dead) << "half";
    std::ofstream(live) << "half";
    std::ofstream(dir / "20000101T000000.000000Z-3.run.sent");
    std::ofstream(dir / "inflight" / (".tmp-" + std::to_string(gone) + "-2")) << "half";

    ASSERT_EQ(outbox.waiting().size(), 1u);
    ASSERT_TRUE(outbox.in_flight().empty());
    Outbox again(dir);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{live.filename().string(), entry.file.filename().string()}));
    EXPECT_TRUE(names_in(dir / "inflight").empty());
}

}  // namespace
