// The keeper of the agent's runs: the outbox and its sender against the REST
// peer, for what an earlier process left behind and for an outbox that
// cannot be written.
#include "orvane/run_keeper.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include "agent_test_support.h"
#include "net_util.h"
#include "temp_dir.h"

namespace orvane::wss_interface {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Short waits keep a retry well inside the 20s that the tests allow for a request; the other
// timings keep their defaults.
KeeperSettings fast(const fs::path& dir) {
    KeeperSettings settings{dir, {}};
    settings.timings.backoff_first = 100ms;
    settings.timings.backoff_max = 400ms;
    return settings;
}

// The URL ends in a slash, yet the request path expected below has single slashes, so joining the
// two must not double it.
std::string api_url(const test::JsonPeer& rest) {
    return "http://127.0.0.1:" + std::to_string(rest.port()) + "/api/v2/";
}

// Counts regular files directly in the folder, without descending. A missing folder makes the
// iterator throw, so an expected count of 0 also requires that the folder still exists.
std::size_t files_in(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        n += entry.is_regular_file() ? 1 : 0;
    }
    return n;
}

TEST(InFlightLeftovers, BecomeNotRunRunsThatAreSentAndTheirRecordsGo) {
    test::TempDir state("orvane-keeper");
    test::JsonPeer rest("rest_peer.py", {});
    const auto params = test::agent_params(0, api_url(rest), 4567);
    // A start three minutes back tells the recorded time apart from the time of recovery when the
    // output text is compared below.
    const auto started = outbox::Clock::now() - 3min;
    {
        // What a process killed during two scripts left: one of this project,
        // one of another.
        outbox::Outbox earlier(state.path());
        const auto record = [&](std::int64_t id, const std::string& project) {
            outbox::InFlight r;
            r.instance_id = id;
            r.test_id = std::to_string(1000 + id);
            r.project_id = project;
            r.api_url = api_url(rest);
            r.email = "me@example.org";
            r.started = started;
            return r;
        };
        // The two records differ in project as well as in instance. The keeper below is set up for
        // one project only, so 42 must be sent and 43 must stay. The block ends here so that this
        // outbox is gone before the keeper opens the same folder.
        earlier.begin_test(record(42, "7"));
        earlier.begin_test(record(43, "8"));
    }
    // Capturing begins before the keeper exists, so warnings from its constructor and from start
    // are both seen.
    test::LogCapture logs({"wss_interface", "pt_api"});
    OutboxKeeper keeper(params, fast(state.path()));
    keeper.start();

    const auto request = rest.next(20s);
    ASSERT_TRUE(request);
    const auto& attributes = (*request)["body"]["data"]["attributes"];
    EXPECT_EQ(attributes["instance-id"], 42);
    EXPECT_EQ(attributes["exit-code"], 1);
    // The text is built from the start time stored in the record, so this also checks that the
    // time survives being written and read back.
    EXPECT_EQ(attributes["automated-execution-output"], interrupted_test_output(started));
    EXPECT_EQ((*request)["path"], "/api/v2/projects/7/runs.json");
    EXPECT_FALSE(rest.next(500ms)) << "the other project's run was sent";
    // The result is 0 although the run of project 8 still waits: runs that this keeper does not
    // send are not counted as left over.
    EXPECT_EQ(keeper.finish(std::chrono::steady_clock::now() + 5s), 0u);

    EXPECT_EQ(files_in(state.path() / "inflight"), 0u);
    // Opening the folder afresh shows what is really on disk. Project 8's record has left inflight
    // but became a waiting run, so nothing was lost by not sending it.
    outbox::Outbox after(state.path());
    const auto waiting = after.waiting();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].meta.project_id, "8");
    EXPECT_TRUE(logs.contains("WARNING | Instance 42 was running when the agent stopped; its run is recorded as NOT RUN"));
    EXPECT_TRUE(logs.contains("WARNING | 1 runs in the outbox belong to another project or API URL; they stay there"));
}

// A process killed during the script of 41 with 42, 43 and 44 queued behind
// it (44 already kept, as a stop keeps it): each becomes one run, in the
// order of arrival, queued ones as never started.
TEST(InFlightLeftovers, QueuedOnesBecomeRunsOfTestsThatNeverStartedInTheOrderOfArrival) {
    test::TempDir state("orvane-keeper");
    test::JsonPeer rest("rest_peer.py", {});
    const auto params = test::agent_params(0, api_url(rest), 4567);
    {
        // This keeper is never started, so the run kept for 44 stays on disk for the next keeper
        // to find.
        OutboxKeeper earlier(params, fast(state.path()));
        std::map<std::int64_t, fs::path> records;
        for (const std::int64_t id : {41, 42, 43, 44}) {
            records[id] = earlier.test_queued(id, std::to_string(1000 + id));
            ASSERT_FALSE(records[id].empty());
        }
        // The start goes onto the arrival record and the same path comes back. A second file for
        // 41 would later turn into a second run.
        EXPECT_EQ(earlier.test_started(41, "1041", records[41]), records[41]);
        // Keeping a run moves it from the in-flight records to the outbox, which takes the four
        // records down to three.
        earlier.keep(44, "1044", RunOutcome{RunStatus::not_run, std::string(STOPPED_BEFORE_SCRIPT), {}, {}},
                     records[44]);
        EXPECT_EQ(files_in(state.path() / "inflight"), 3u);
    }
    test::LogCapture logs({"wss_interface"});
    OutboxKeeper keeper(params, fast(state.path()));
    keeper.start();

    std::vector<std::pair<std::int64_t, std::string>> runs;
    for (int i = 0; i < 4; ++i) {
        // Arrival at the peer sets the order: 44 comes first because it was already a run in the
        // outbox, then the leftovers 41, 42 and 43 in the order they were queued.
        const auto request = rest.next(20s);
        ASSERT_TRUE(request) << i;
        const auto& attributes = (*request)["body"]["data"]["attributes"];
        EXPECT_EQ(attributes["exit-code"], 1);
        runs.emplace_back(attributes["instance-id"], attributes["automated-execution-output"]);
    }
    EXPECT_FALSE(rest.next(500ms)) << "a run was recorded twice";
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0], std::make_pair(std::int64_t{44}, std::string(STOPPED_BEFORE_SCRIPT)));
    EXPECT_EQ(runs[1].first, 41);
    // Only the beginning is compared, since the start time that follows was taken from the clock
    // while the test ran.
    EXPECT_EQ(runs[1].second.rfind("The agent stopped while this test ran (started ", 0), 0u) << runs[1].second;
    EXPECT_EQ(runs[2], std::make_pair(std::int64_t{42}, std::string(STOPPED_BEFORE_SCRIPT)));
    EXPECT_EQ(runs[3], std::make_pair(std::int64_t{43}, std::string(STOPPED_BEFORE_SCRIPT)));
    EXPECT_EQ(keeper.finish(std::chrono::steady_clock::now() + 5s), 0u);
    EXPECT_EQ(files_in(state.path() / "inflight"), 0u);
    EXPECT_TRUE(logs.contains("WARNING | Instance 41 was running when the agent stopped; its run is recorded as NOT RUN"));
    EXPECT_TRUE(logs.contains("WARNING | Instance 42 was waiting to run when the agent stopped; its run is recorded as NOT RUN"));
}

TEST(InFlightLeftovers, TheOutputNamesTheStartInLocalTime) {
    // Years count from 1900 and months from 0, so 4 is May. The negative tm_isdst lets mktime work
    // out daylight saving itself, which keeps the expected text the same in any time zone.
    std::tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 4;
    local.tm_mday = 1;
    local.tm_hour = 14;
    local.tm_min = 2;
    local.tm_sec = 3;
    local.tm_isdst = -1;
    const auto at = outbox::Clock::from_time_t(std::mktime(&local));
    EXPECT_EQ(interrupted_test_output(at),
              "The agent stopped while this test ran (started 2024-05-01 14:02:03); no result was received "
              "from Kestrun.");
}

TEST(UnwritableOutbox, TheRunIsSentFromMemoryWithOneWarning) {
    test::TempDir state("orvane-keeper");
    test::JsonPeer rest("rest_peer.py", {});
    const auto params = test::agent_params(0, api_url(rest), 4567);
    // A subfolder is used so that it can be replaced by a file while the temporary folder around
    // it stays.
    const fs::path dir = state.path() / "outbox";
    OutboxKeeper keeper(params, fast(dir));
    keeper.start();
    // An empty arrival path makes the keeper create a new record. It lies below the folder removed
    // next, so keep is later handed a path that no longer exists.
    const fs::path record = keeper.test_started(42, "1042", {});
    ASSERT_FALSE(record.empty());
    // The folder gives way to a file: no entry can be written (as root too).
    fs::remove_all(dir);
    // Capturing starts only now, so that the single entry expected below can come from nothing but
    // the keep call. The stream in the next line is a temporary, which closes the file before the
    // keeper meets it.
    test::LogCapture logs({"wss_interface"});
    { std::ofstream(dir) << "in the way"; }

    keeper.keep(42, "1042", RunOutcome{RunStatus::failed, "1 check failed", std::nullopt, std::nullopt}, record);
    const auto request = rest.next(20s);
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["body"]["data"]["attributes"]["automated-execution-output"], "1 check failed");
    const auto entries = logs.entries();
    // Exactly one entry: the send from memory must not add a warning of its own. The reason in
    // brackets comes from the system and is skipped by comparing just the two ends.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].rfind("WARNING | The run of instance 42 cannot be written to the outbox (", 0), 0u);
    EXPECT_TRUE(entries[0].ends_with("; it is sent from memory")) << entries[0];
    EXPECT_EQ(keeper.finish(std::chrono::steady_clock::now() + 5s), 0u);
}

// Records that cannot be written: one WARNING each, and the test goes on to its run.
TEST(UnwritableOutbox, RecordsThatCannotBeWrittenGiveAWarningAndTheRunIsStillKept) {
    test::TempDir state("orvane-keeper");
    test::JsonPeer rest("rest_peer.py", {});
    const auto params = test::agent_params(0, api_url(rest), 4567);
    OutboxKeeper keeper(params, fast(state.path()));
    keeper.start();
    const fs::path queued = keeper.test_queued(41, "1041");
    ASSERT_FALSE(queued.empty());
    // The records' folder gives way to a file (as root too).
    fs::remove_all(state.path() / "inflight");
    { std::ofstream(state.path() / "inflight") << "in the way"; }
    test::LogCapture logs({"wss_interface"});

    // A failed update still returns the path it was given, because the arrival record is what the
    // run will be kept under. A failed arrival returns an empty path instead, which callers read
    // as having no record.
    EXPECT_EQ(keeper.test_started(41, "1041", queued), queued);
    EXPECT_TRUE(keeper.test_queued(42, "1042").empty());
    ASSERT_EQ(logs.entries().size(), 2u);
    EXPECT_EQ(logs.entries()[0].rfind("WARNING | The start of instance 41 cannot be recorded (", 0), 0u);
    EXPECT_TRUE(logs.entries()[0].ends_with("; a stop of the agent during its script records it as not started"));
    EXPECT_EQ(logs.entries()[1].rfind("WARNING | The arrival of instance 42 cannot be recorded (", 0), 0u);
    EXPECT_TRUE(logs.entries()[1].ends_with("; a kill of the agent before its script starts loses it"));

    // Only the folder of the records is blocked, and a record that cannot be reached must not stop
    // the run from being kept and sent.
    keeper.keep(41, "1041", RunOutcome{RunStatus::passed, "ok", std::nullopt, std::nullopt}, queued);
    const auto request = rest.next(20s);
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["body"]["data"]["attributes"]["instance-id"], 41);
    EXPECT_EQ(keeper.finish(std::chrono::steady_clock::now() + 5s), 0u);
}

TEST(TestSettings, ShortenTheBackoffAndTheStallAndRefuseNonsense) {
    // The environment belongs to the whole process, so both variables are removed again further
    // down; the last checks then see the defaults.
    setenv("ORVANE_UPLOAD_BACKOFF_MS", "50", 1);
    setenv("ORVANE_UPLOAD_STALL_MS", "700", 1);
    auto settings = keeper_settings_from_environment();
    EXPECT_EQ(settings.timings.backoff_first, 50ms);
    // The longest wait follows from the first one as four times its length: 50ms gives 200ms.
    EXPECT_EQ(settings.timings.backoff_max, 200ms);
    EXPECT_EQ(settings.timings.stall, 700ms);
    EXPECT_EQ(settings.outbox_dir, test::private_state_dir() / "outbox");
    // Zero and negative waits are refused, and so is a number with text behind it: the whole value
    // has to parse, not just its leading digits. The stall value is still valid here, so the
    // exception can only come from the backoff.
    for (const char* bad : {"0", "-5", "fast", "10ms"}) {
        setenv("ORVANE_UPLOAD_BACKOFF_MS", bad, 1);
        EXPECT_THROW(keeper_settings_from_environment(), std::invalid_argument) << bad;
    }
    unsetenv("ORVANE_UPLOAD_BACKOFF_MS");
    unsetenv("ORVANE_UPLOAD_STALL_MS");
    settings = keeper_settings_from_environment();
    EXPECT_EQ(settings.timings.backoff_first, 5s);
    EXPECT_EQ(settings.timings.stall, 60s);
}

}  // namespace
}  // namespace orvane::wss_interface
