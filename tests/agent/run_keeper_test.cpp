// The keeper of the agent's runs: the outbox and its sender against the REST
// peer, for what an earlier process left behind and for an outbox that
// cannot be written.
#include "orvane/run_keeper.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "agent_test_support.h"
#include "net_util.h"
#include "temp_dir.h"

namespace orvane::wss_interface {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

KeeperSettings fast(const fs::path& dir) {
    KeeperSettings settings{dir, {}};
    settings.timings.backoff_first = 100ms;
    settings.timings.backoff_max = 400ms;
    return settings;
}

std::string api_url(const test::JsonPeer& rest) {
    return "http://127.0.0.1:" + std::to_string(rest.port()) + "/api/v2/";
}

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
    const auto started = outbox::Clock::now() - 3min;
    {
        // What a process killed during two scripts left: one of this project,
        // one of another.
        outbox::Outbox earlier(state.path());
        earlier.begin_test({{}, 42, "1042", "7", api_url(rest), "me@example.org", started});
        earlier.begin_test({{}, 43, "1043", "8", api_url(rest), "me@example.org", started});
    }
    test::LogCapture logs({"wss_interface", "pt_api"});
    OutboxKeeper keeper(params, fast(state.path()));
    keeper.start();

    const auto request = rest.next(20s);
    ASSERT_TRUE(request);
    const auto& attributes = (*request)["body"]["data"]["attributes"];
    EXPECT_EQ(attributes["instance-id"], 42);
    EXPECT_EQ(attributes["exit-code"], 1);
    EXPECT_EQ(attributes["automated-execution-output"], interrupted_test_output(started));
    EXPECT_EQ((*request)["path"], "/api/v2/projects/7/runs.json");
    EXPECT_FALSE(rest.next(500ms)) << "the other project's run was sent";
    EXPECT_EQ(keeper.finish(std::chrono::steady_clock::now() + 5s), 0u);

    EXPECT_EQ(files_in(state.path() / "inflight"), 0u);
    outbox::Outbox after(state.path());
    const auto waiting = after.waiting();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].meta.project_id, "8");
    EXPECT_TRUE(logs.contains("WARNING | Instance 42 was running when the agent stopped; its run is recorded as NOT RUN"));
    EXPECT_TRUE(logs.contains("WARNING | 1 runs in the outbox belong to another project or API URL; they stay there"));
}

TEST(InFlightLeftovers, TheOutputNamesTheStartInLocalTime) {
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
    const fs::path dir = state.path() / "outbox";
    OutboxKeeper keeper(params, fast(dir));
    keeper.start();
    const fs::path record = keeper.test_started(42, "1042");
    ASSERT_FALSE(record.empty());
    // The folder gives way to a file: no entry can be written (as root too).
    fs::remove_all(dir);
    test::LogCapture logs({"wss_interface"});
    { std::ofstream(dir) << "in the way"; }

    keeper.keep(42, "1042", RunOutcome{RunStatus::failed, "1 check failed", std::nullopt, std::nullopt}, record);
    const auto request = rest.next(20s);
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["body"]["data"]["attributes"]["automated-execution-output"], "1 check failed");
    const auto entries = logs.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].rfind("WARNING | The run of instance 42 cannot be written to the outbox (", 0), 0u);
    EXPECT_TRUE(entries[0].ends_with("; it is sent from memory")) << entries[0];
    EXPECT_EQ(keeper.finish(std::chrono::steady_clock::now() + 5s), 0u);
}

TEST(TestSettings, ShortenTheBackoffAndTheStallAndRefuseNonsense) {
    setenv("ORVANE_UPLOAD_BACKOFF_MS", "50", 1);
    setenv("ORVANE_UPLOAD_STALL_MS", "700", 1);
    auto settings = keeper_settings_from_environment();
    EXPECT_EQ(settings.timings.backoff_first, 50ms);
    EXPECT_EQ(settings.timings.backoff_max, 200ms);
    EXPECT_EQ(settings.timings.stall, 700ms);
    EXPECT_EQ(settings.outbox_dir, test::private_state_dir() / "outbox");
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
