/*
 * Checks how the agent's state becomes the status text a user reads, and when that text is
 * published. The formatting tests pass hand-built states and a fixed time to the formatter, with
 * local time set to UTC. The reporter tests subscribe a listener to a board of their own, drive
 * the reporter through state changes and compare the events heard, in order. The countdown test
 * runs in real time, so its waits and rounding limits depend on each other.
 */
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvane/agent_status.h"
#include "orvane/status_board.h"
#include "status_listener.h"

namespace {

using namespace std::chrono;
using orvane::RunStatus;
using orvane::status::AgentStatus;
using orvane::status::AgentStatusReporter;
using orvane::status::FeedState;
using orvane::status::StatusBoard;
using Listener = orvane::test::StatusListener;

// Agent status lines, with local time set to UTC.
class AgentStatusLine : public testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // The value is copied into a string, since the pointer from getenv may no longer be valid
        // after setenv. tzset then makes the C library take up the new zone.
        saved_tz_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        // An unset TZ means the system's zone and an empty one does not, so the two cases are
        // restored differently.
        if (saved_tz_) {
            setenv("TZ", saved_tz_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    // 2024-05-03 14:02:30 UTC
    static constexpr sys_seconds NOW = sys_days{2024y / May / 3} + 14h + 2min + 30s;

private:
    std::optional<std::string> saved_tz_;
};

TEST_F(AgentStatusLine, FormatsEachFeedStateWithRunsAndLastRun) {
    AgentStatus connected;
    connected.feed = FeedState::connected;
    connected.connected_since = NOW;

    // 24 hours back is 2024-05-02 14:02, another day than NOW, so the line has to include the
    // date.
    AgentStatus yesterday = connected;
    yesterday.connected_since = NOW - 24h;

    AgentStatus reconnecting;
    reconnecting.feed = FeedState::reconnecting;
    reconnecting.reconnect_in = milliseconds(7300);
    reconnecting.attempt = 3;

    // A wait of 0 ms must still read as 1 s.
    AgentStatus short_wait = reconnecting;
    short_wait.reconnect_in = milliseconds(0);

    // The feed state stays at its default, which reads as connecting. The attempt is shown here
    // because it is 2; the untouched status in the first case shows none.
    AgentStatus retrying;
    retrying.attempt = 2;

    // The total is the sum of the counts, 2 + 1 + 0 = 3 runs, and the last run at NOW + 8min reads
    // 14:10.
    AgentStatus stopped;
    stopped.feed = FeedState::stopped;
    stopped.passed = 2;
    stopped.failed = 1;
    stopped.last_run = orvane::status::LastRun{"4711", RunStatus::failed, NOW + 8min};

    // 14:02:30 less 3 hours is 11:02:30, shown as 11:02 because seconds are dropped.
    AgentStatus waiting = stopped;
    waiting.waiting = 2;
    waiting.oldest_waiting = NOW - 3h;

    // 26 hours back is 12:02 on the day before, so the oldest waiting run gets a date too.
    AgentStatus one_waiting = connected;
    one_waiting.waiting = 1;
    one_waiting.oldest_waiting = NOW - 26h;

    AgentStatus held = connected;
    held.waiting = 1;
    held.oldest_waiting = NOW;
    // `held` carries the HTTP status that stopped the uploads, while `refused` on the next line is
    // a number of runs.
    held.held = 401;
    held.refused = 1;

    AgentStatus refused = connected;
    refused.refused = 3;

    // The N/A count is only part of the line when it is not zero; the stopped case above has three
    // counts, this one four.
    AgentStatus one_run = connected;
    one_run.not_applicable = 1;
    one_run.last_run = orvane::status::LastRun{"12", RunStatus::not_applicable, NOW - 48h};

    const struct {
        const char* name;
        AgentStatus status;
        const char* line;
    } cases[] = {
        {"starting", AgentStatus{}, "Connecting to the feed; no runs since Start"},
        {"retrying", retrying, "Connecting to the feed (attempt 2); no runs since Start"},
        {"connected", connected, "Feed connected since 14:02; no runs since Start"},
        {"connected yesterday", yesterday,
         "Feed connected since 2024-05-02 14:02; no runs since Start"},
        {"reconnecting", reconnecting, "Reconnecting in 7 s (attempt 3); no runs since Start"},
        {"no wait", short_wait, "Reconnecting in 1 s (attempt 3); no runs since Start"},
        {"stopped", stopped,
         "Stopped; 3 runs since Start: 2 passed, 1 failed, 0 not run; "
         "last run: instance 4711 FAILED at 14:10"},
        {"runs waiting", waiting,
         "Stopped; 3 runs since Start: 2 passed, 1 failed, 0 not run; 2 runs waiting to upload (oldest 11:02); "
         "last run: instance 4711 FAILED at 14:10"},
        {"one waiting since yesterday", one_waiting,
         "Feed connected since 14:02; no runs since Start; 1 run waiting to upload (oldest 2024-05-02 12:02)"},
        {"held and refused", held,
         "Feed connected since 14:02; no runs since Start; 1 run waiting to upload (oldest 14:02); "
         "Uploads held: PractiTest refuses the API token (401); 1 run refused since Start (kept in outbox/refused)"},
        {"refused", refused,
         "Feed connected since 14:02; no runs since Start; 3 runs refused since Start (kept in outbox/refused)"},
        {"other status", one_run,
         "Feed connected since 14:02; 1 run since Start: 0 passed, 0 failed, 0 not run, 1 N/A; "
         "last run: instance 12 N/A at 2024-05-01 14:02"},
    };
    // NOW is also passed as the current time, so whether a time counts as today does not depend on
    // the day the test runs.
    for (const auto& c : cases) {
        EXPECT_EQ(orvane::status::format_agent_status(c.status, NOW), c.line) << c.name;
    }
}

// The pane says "Waiting 4.02 seconds before reconnecting"; the line agrees
// with it in whole seconds, and never says 0 while a wait lasts.
TEST(ReconnectSeconds, RoundToTheNearestSecondAndNeverToZero) {
    // Halves round up: 4499 ms gives 4 and 4500 ms gives 5. Results below 1 are raised to 1, which
    // covers 499, 0 and the negative -20 of a wait that is already over.
    const struct {
        long long ms;
        long long seconds;
    } cases[] = {{4020, 4}, {4499, 4}, {4500, 5}, {4980, 5}, {60000, 60}, {1499, 1}, {499, 1}, {0, 1}, {-20, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(orvane::status::reconnect_seconds(milliseconds(c.ms)), c.seconds) << c.ms;
    }
}

TEST(AgentStatusReporterCountdown, AWaitCountsDownEachSecondUntilTheNextState) {
    StatusBoard board;
    Listener listener;
    auto subscription = board.subscribe(listener.callbacks());
    AgentStatusReporter reporter(board.publisher());

    // Keeps just the feed part of the reconnecting texts: the 5 characters of "text:" are cut off,
    // and everything from the first semicolon on.
    const auto reconnecting = [&listener] {
        std::vector<std::string> lines;
        for (const auto& event : listener.heard()) {
            if (event.rfind("text:Reconnecting", 0) == 0) {
                lines.push_back(event.substr(5, event.find(';') - 5));
            }
        }
        return lines;
    };
    // Returns what was heard even when the 10 s run out, so that a failed comparison shows the
    // lines that did arrive.
    const auto wait_for = [&](std::size_t count) {
        const auto deadline = steady_clock::now() + 10s;
        while (reconnecting().size() < count && steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        return reconnecting();
    };

    const auto begun = steady_clock::now();
    // 2600 ms rounds to 3 s. The text changes to 2 s once less than 2.5 s are left, after about
    // 0.1 s, and to 1 s after about 1.1 s.
    reporter.reconnecting(milliseconds(2600), 2);
    EXPECT_EQ(wait_for(3), (std::vector<std::string>{"Reconnecting in 3 s (attempt 2)",
                                                      "Reconnecting in 2 s (attempt 2)",
                                                      "Reconnecting in 1 s (attempt 2)"}));
    // "1 s" is due once less than 1.5 s of the 2.6 s are left.
    EXPECT_GE(steady_clock::now() - begun, 1100ms);
    // The last second is not counted below 1.
    std::this_thread::sleep_for(1600ms);
    // At least 1.1 s + 1.6 s = 2.7 s have passed by now, more than the whole wait, and still no
    // fourth line may have come.
    EXPECT_EQ(reconnecting().size(), 3u);

    // A new state ends the countdown; a new wait starts its own.
    reporter.reconnecting(seconds(5), 3);
    // Left running, the 5 s countdown would say 4 s after about 0.5 s. The 700 ms sleep goes past
    // that point, so a countdown that survived connecting() would add a line and break the
    // comparison below.
    reporter.connecting(3);
    std::this_thread::sleep_for(700ms);
    reporter.reconnecting(milliseconds(1600), 4);
    // Six lines are the 3 of the first wait, 1 of the interrupted one and 2 of the last, whose
    // 1600 ms start at 2 s and reach 1 s after about 0.1 s. The first three were checked above and
    // are skipped.
    const auto lines = wait_for(6);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
              (std::vector<std::string>{"Reconnecting in 5 s (attempt 3)", "Reconnecting in 2 s (attempt 4)",
                                        "Reconnecting in 1 s (attempt 4)"}));
    reporter.stopped();
    // Read without waiting, so stopped() has to have published its text by the time it returns.
    EXPECT_EQ(listener.heard().back(), "text:Stopped; no runs since Start");
}

TEST_F(AgentStatusLine, ReporterPublishesEveryChangeAndReadyOnTheFirstConnection) {
    StatusBoard board;
    Listener listener;
    auto subscription = board.subscribe(listener.callbacks());
    AgentStatusReporter reporter(board.publisher());

    // The reporter gets the real time here, so the checks below leave out the clock times in the
    // texts.
    const auto now = orvane::status::Clock::now();
    reporter.connecting(1);
    reporter.connected(now);
    reporter.run_handled("7", RunStatus::passed, now);
    reporter.run_handled("8", RunStatus::not_run, now);
    reporter.reconnecting(seconds(8), 2);
    reporter.connected(now);  // ready was said already
    reporter.heartbeat();
    reporter.stopped();

    const auto heard = listener.heard();
    // Seven calls give nine events... the first connected() adds "ready" after its text at index
    // 2, and the others give one each.
    ASSERT_EQ(heard.size(), 9u);
    const auto feed_part = [&heard](std::size_t i) { return heard[i].substr(0, heard[i].find(';')); };
    EXPECT_EQ(heard[0], "text:Connecting to the feed; no runs since Start");
    EXPECT_EQ(feed_part(1).rfind("text:Feed connected since ", 0), 0u) << heard[1];
    EXPECT_EQ(heard[2], "ready");
    // Index 4 is the text after the second run, so both runs are counted and instance 8 is the
    // last.
    EXPECT_NE(heard[4].find("; 2 runs since Start: 1 passed, 0 failed, 1 not run; "
                            "last run: instance 8 NOT RUN at "),
              std::string::npos)
        << heard[4];
    EXPECT_EQ(feed_part(5), "text:Reconnecting in 8 s (attempt 2)");
    EXPECT_EQ(heard[7], "beat");
    EXPECT_EQ(feed_part(8), "text:Stopped");
    EXPECT_EQ(reporter.snapshot().not_run, 1);
}

}  // namespace
