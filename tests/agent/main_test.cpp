// The agent entry end to end: the feed peer pushes notifications, the Kestrun
// peer runs the scripts and the REST peer receives the uploads.
#include "orvane/agent.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <map>
#include <regex>

#include "agent_test_support.h"
#include "net_util.h"
#include "orvane/errors.h"
#include "orvane/status_board.h"
#include "temp_dir.h"

namespace orvane::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::AgentRun;
using test::closed_port;
using test::FeedPeer;
using test::in_order;
using test::JsonPeer;
using test::LogCapture;
using test::TempDir;
using test::without;

std::string api_url(const JsonPeer& rest) {
    return "http://127.0.0.1:" + std::to_string(rest.port()) + "/api/v2/";
}

std::string feed_url(const FeedPeer& feed) {
    return "wss://localhost:" + std::to_string(feed.port()) + "/ws/1/updates/7";
}

// The next upload the REST peer received.
std::optional<json> next_upload(JsonPeer& rest, std::chrono::milliseconds timeout = 30s) {
    return rest.wait_for([](const json& e) { return e["method"] == "POST"; }, timeout);
}

// The names of the calls the Kestrun peer received until now.
std::vector<std::string> kestrun_calls(JsonPeer& kestrun) {
    std::vector<std::string> calls;
    while (auto call = kestrun.next(300ms)) {
        calls.push_back((*call)["call"].get<std::string>());
    }
    return calls;
}

TEST(Agent, RunsAPassingScriptAndUploadsItWithTheWholeLogInOrder) {
    TempDir results("orvane-agent");
    FeedPeer feed;
    JsonPeer kestrun("kestrun_peer.py", {"--results-dir", results.path().string(), "--output", "All good"});
    JsonPeer rest("rest_peer.py", {"--user", "me@example.org", "--password", "tok-123"});
    LogCapture logs(test::AGENT_LOGGERS);
    AgentRun agent(test::agent_params(feed.port(), api_url(rest), kestrun.port()));

    ASSERT_TRUE(test::eventually_logged(logs, "Websocket opened to server"));
    feed.send(test::notification(42));
    const auto upload = next_upload(rest);
    ASSERT_TRUE(upload);
    ASSERT_TRUE(test::eventually_logged(logs, "Ending session with Kestrun server"));
    feed.close();
    ASSERT_TRUE(agent.wait());
    EXPECT_EQ(agent.result(), 0);

    EXPECT_EQ((*upload)["path"], "/api/v2/projects/7/runs.json");
    EXPECT_EQ((*upload)["auth"]["password_ok"], true);
    const auto& data = (*upload)["body"]["data"];
    EXPECT_EQ(data["attributes"]["instance-id"], 42);
    EXPECT_EQ(data["attributes"]["exit-code"], 0);
    EXPECT_EQ(data["attributes"]["run-duration"], "00:00:12");
    EXPECT_EQ(data["attributes"]["automated-execution-output"], "All good");
    const auto& files = data["files"]["data"];
    ASSERT_EQ(files.size(), 2u);

    const std::string folder = (results.path() / "run-1").string();
    std::vector<std::string> expected = {
        "DEBUG | Successfully constructed websocket connection",
        "INFO | Starting websocket server...",
        "INFO | Websocket opened to server " + feed_url(feed),
        "INFO | All relevant fields present!",
        "DEBUG | Connecting to Kestrun server with suite /suites/main",
        "DEBUG | Connecting to SUT SUT 1",
        "DEBUG | Executing script \"Scripts/Login\"",
        "DEBUG | " + folder,
        "DEBUG | Sending results to Practitest for test 1042",
        "DEBUG | " + files[0]["filename"].get<std::string>(),
        "DEBUG | " + files[1]["filename"].get<std::string>(),
        "INFO | Number of attachments = 2",
        "INFO | Ending session with Kestrun server",
        "INFO | Websocket connection closed",
        "INFO | Interrupted...",
        "INFO | Stopping websocket server...",
        "INFO | Closing of websocket connection requested",
    };
    // The upload goes beside the handling: its line comes once the run is in
    // the outbox, and before the agent ends.
    auto entries = logs.entries();
    const auto uploaded = std::find(entries.begin(), entries.end(), "INFO | Results have been uploaded for test 1042");
    ASSERT_NE(uploaded, entries.end());
    EXPECT_GT(uploaded - entries.begin(), std::find(entries.begin(), entries.end(), "INFO | Number of attachments = 2") -
                                              entries.begin());
    entries.erase(uploaded);
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(kestrun_calls(kestrun), (std::vector<std::string>{"startsession", "connect", "run", "endsession"}));
}

// The "run" calls the Kestrun peer receives, as their script names.
std::vector<std::string> script_runs(JsonPeer& kestrun) {
    std::vector<std::string> runs;
    while (auto call = kestrun.next(300ms)) {
        if ((*call)["call"] == "run") {
            runs.push_back((*call)["params"][0].get<std::string>());
        }
    }
    return runs;
}

bool script_started(JsonPeer& kestrun) {
    return kestrun.wait_for([](const json& e) { return e["call"] == "run"; }).has_value();
}

std::vector<int> uploaded_instances(JsonPeer& rest, int count) {
    std::vector<int> uploaded;
    for (int i = 0; i < count; ++i) {
        const auto upload = next_upload(rest);
        if (!upload) {
            break;
        }
        uploaded.push_back((*upload)["body"]["data"]["attributes"]["instance-id"].get<int>());
    }
    return uploaded;
}

std::size_t count_lines(const LogCapture& logs, const std::string& text) {
    const auto lines = logs.lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(text) != std::string::npos;
    }));
}

std::size_t count_events(const FeedPeer& feed, const std::string& prefix) {
    const auto& events = feed.events();
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const std::string& e) {
        return e.rfind(prefix, 0) == 0;
    }));
}

TEST(Agent, QueuesNotificationsThatArriveDuringAScriptAndHandlesThemInOrder) {
    FeedPeer feed;
    JsonPeer kestrun("kestrun_peer.py", {"--delay", "2"});
    JsonPeer rest("rest_peer.py", {});
    LogCapture logs(test::AGENT_LOGGERS);
    AgentRun agent(test::agent_params(feed.port(), api_url(rest), kestrun.port()));

    ASSERT_TRUE(test::eventually_logged(logs, "Websocket opened to server"));
    feed.send(test::notification(1, "Scripts/S1"));
    ASSERT_TRUE(script_started(kestrun));
    feed.send(test::notification(2, "Scripts/S2"));
    feed.send(test::notification(3, "Scripts/S3"));
    EXPECT_EQ(uploaded_instances(rest, 3), (std::vector<int>{1, 2, 3}));
    ASSERT_TRUE(test::eventually_logged(logs, "Ending session with Kestrun server", 20s, 3));
    EXPECT_LT(agent.stop_and_time(), 2s);

    EXPECT_EQ(script_runs(kestrun), (std::vector<std::string>{"runWithNewResults \"Scripts/S2\"",
                                                              "runWithNewResults \"Scripts/S3\""}));
    EXPECT_FALSE(logs.contains("Reconnecting"));
    EXPECT_TRUE(in_order(logs.entries(), {"INFO | Notification queued behind the running test (1 waiting)",
                                          "INFO | Notification queued behind the running test (2 waiting)",
                                          "INFO | Ending session with Kestrun server",
                                          "INFO | All relevant fields present!",
                                          "INFO | Ending session with Kestrun server",
                                          "INFO | All relevant fields present!"}));
    EXPECT_TRUE(in_order(logs.entries(), {"INFO | Results have been uploaded for test 1001",
                                          "INFO | Results have been uploaded for test 1002",
                                          "INFO | Results have been uploaded for test 1003"}));
    // Only a running test makes a notification wait: 2 and 3 found none.
    EXPECT_EQ(count_lines(logs, "Notification queued behind"), 2u);
}

// A server that pings every second and gives up on a client after a second
// without its pong, as proxies in front of a service do, while a script runs
// several times as long.
TEST(Agent, KeepsAnsweringTheFeedsPingsWhileAScriptRuns) {
    FeedPeer feed({"--ping-interval", "1", "--ping-timeout", "1"});
    JsonPeer kestrun("kestrun_peer.py", {"--delay", "5"});
    JsonPeer rest("rest_peer.py", {});
    LogCapture logs(test::AGENT_LOGGERS);
    AgentRun agent(test::agent_params(feed.port(), api_url(rest), kestrun.port()));

    ASSERT_TRUE(feed.wait_for("OPEN "));
    feed.send(test::notification(1, "Scripts/Long1"));
    ASSERT_TRUE(script_started(kestrun));
    std::this_thread::sleep_for(2500ms);
    feed.send(test::notification(2, "Scripts/Long2"));
    EXPECT_EQ(uploaded_instances(rest, 2), (std::vector<int>{1, 2}));
    ASSERT_TRUE(test::eventually_logged(logs, "Ending session with Kestrun server", 20s, 2));
    EXPECT_LT(agent.stop_and_time(), 2s);

    // One connection all along: the peer saw no other handshake and no close before the stop.
    feed.wait_for("CLOSED", 5s);
    EXPECT_EQ(count_events(feed, "OPEN "), 1u);
    EXPECT_EQ(count_events(feed, "CLOSED"), 1u);
    EXPECT_FALSE(logs.contains("Reconnecting"));
    EXPECT_TRUE(in_order(logs.entries(), {"INFO | Notification queued behind the running test (1 waiting)",
                                          "INFO | Results have been uploaded for test 1001",
                                          "INFO | Results have been uploaded for test 1002"}));
}

TEST(Agent, ALostConnectionDuringAScriptIsReopenedAndTheRunStillUploaded) {
    FeedPeer feed;
    JsonPeer kestrun("kestrun_peer.py", {"--delay", "4"});
    JsonPeer rest("rest_peer.py", {});
    LogCapture logs(test::AGENT_LOGGERS);
    AgentRun agent(test::agent_params(feed.port(), api_url(rest), kestrun.port()));

    ASSERT_TRUE(test::eventually_logged(logs, "Websocket opened to server"));
    feed.send(test::notification(1));
    ASSERT_TRUE(script_started(kestrun));
    feed.drop();
    ASSERT_TRUE(test::eventually_logged(logs, "Websocket opened to server", 20s, 2));
    feed.send(test::notification(2));
    EXPECT_EQ(uploaded_instances(rest, 2), (std::vector<int>{1, 2}));
    ASSERT_TRUE(test::eventually_logged(logs, "Ending session with Kestrun server", 20s, 2));
    EXPECT_LT(agent.stop_and_time(), 2s);
    EXPECT_TRUE(in_order(logs.entries(), {"INFO | All relevant fields present!",
                                          "ERROR | An error has occurred. Reconnecting...",
                                          "INFO | Websocket opened to server " + feed_url(feed),
                                          "INFO | Notification queued behind the running test (1 waiting)",
                                          "INFO | Results have been uploaded for test 1001",
                                          "INFO | Results have been uploaded for test 1002"}));
}

TEST(Agent, AFeedClosedDuringAScriptEndsTheAgentOnceTheQueueIsHandled) {
    FeedPeer feed;
    JsonPeer kestrun("kestrun_peer.py", {"--delay", "2"});
    JsonPeer rest("rest_peer.py", {});
    LogCapture logs(test::AGENT_LOGGERS);
    AgentRun agent(test::agent_params(feed.port(), api_url(rest), kestrun.port()));

    ASSERT_TRUE(test::eventually_logged(logs, "Websocket opened to server"));
    feed.send(test::notification(1));
    ASSERT_TRUE(script_started(kestrun));
    feed.send(test::notification(2));
    ASSERT_TRUE(test::eventually_logged(logs, "Notification queued behind the running test (1 waiting)"));
    feed.close();
    ASSERT_TRUE(agent.wait());
    EXPECT_EQ(agent.result(), 0);
    EXPECT_EQ(uploaded_instances(rest, 2), (std::vector<int>{1, 2}));

    const auto entries = logs.entries();
    EXPECT_TRUE(in_order(entries, {"INFO | Websocket connection closed",
                                   "INFO | Results have been uploaded for test 1001",
                                   "INFO | Results have been uploaded for test 1002"}));
    EXPECT_TRUE(in_order(entries, {"INFO | Ending session with Kestrun server", "INFO | Interrupted..."}));
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(entries.end() - 2, entries.end()),
              (std::vector<std::string>{"INFO | Stopping websocket server...",
                                        "INFO | Closing of websocket connection requested"}));
}

TEST(Agent, AStopRecordsTheRunningAndTheQueuedTestsAsNotRunAndSendsThem) {
    FeedPeer feed;
    JsonPeer kestrun("kestrun_peer.py", {"--delay", "60"});
    JsonPeer rest("rest_peer.py", {});
    LogCapture logs(test::AGENT_LOGGERS);
    AgentRun agent(test::agent_params(feed.port(), api_url(rest), kestrun.port()));

    ASSERT_TRUE(test::eventually_logged(logs, "Websocket opened to server"));
    feed.send(test::notification(1));
    ASSERT_TRUE(script_started(kestrun));
    feed.send(test::notification(2));
    feed.send(std::string("not a notification"));
    feed.send(test::notification(3));
    ASSERT_TRUE(test::eventually_logged(logs, "(3 waiting)"));
    EXPECT_LT(agent.stop_and_time(), 2s);
    EXPECT_EQ(agent.result(), 0);

    EXPECT_TRUE(in_order(logs.entries(), {"INFO | Ending session with Kestrun server",
                                          "WARNING | Not handled because the agent stopped: instances 2, ?, 3",
                                          "INFO | Interrupt received. Exiting...",
                                          "INFO | Stopping websocket server...",
                                          "INFO | Closing of websocket connection requested"}));
    EXPECT_EQ(count_lines(logs, "All relevant fields present!"), 1u);
    std::map<int, std::string> outputs;
    while (const auto upload = next_upload(rest, 300ms)) {
        const auto& attributes = (*upload)["body"]["data"]["attributes"];
        EXPECT_EQ(attributes["exit-code"], 1);
        outputs[attributes["instance-id"].get<int>()] = attributes["automated-execution-output"];
    }
    EXPECT_EQ(outputs, (std::map<int, std::string>{{1, "Stopped while the script ran"},
                                                   {2, "The agent stopped before this test ran"},
                                                   {3, "The agent stopped before this test ran"}}));
    EXPECT_FALSE(logs.contains("runs wait to upload"));
}

TEST(Agent, ReconnectsAfterADroppedConnectionAndHandlesTheNextNotification) {
    FeedPeer feed;
    JsonPeer kestrun("kestrun_peer.py", {});
    JsonPeer rest("rest_peer.py", {});
    LogCapture logs(test::AGENT_LOGGERS);
    AgentRun agent(test::agent_params(feed.port(), api_url(rest), kestrun.port()));

    ASSERT_TRUE(test::eventually_logged(logs, "Websocket opened to server"));
    feed.drop();
    ASSERT_TRUE(test::eventually_logged(logs, "Websocket opened to server", 20s, 2));
    feed.send(test::notification(77));
    const auto upload = next_upload(rest);
    ASSERT_TRUE(upload);
    EXPECT_EQ((*upload)["body"]["data"]["attributes"]["instance-id"], 77);
    ASSERT_TRUE(test::eventually_logged(logs, "Ending session with Kestrun server"));
    EXPECT_LT(agent.stop_and_time(), 2s);
    EXPECT_TRUE(in_order(logs.entries(),
                         {"ERROR | An error has occurred. Reconnecting...",
                          "INFO | Websocket opened to server " + feed_url(feed),
                          "INFO | Results have been uploaded for test 1077"}));
}

// What the program's status board hears, in order: "text:<line>", "ready", "beat".
class BoardListener {
public:
    BoardListener() {
        status::status_board().reset();
        subscription_ = status::status_board().subscribe({
            [this](const std::string& text) { add("text:" + text); },
            [this] { add("ready"); },
            [this] { add("beat"); },
        });
    }

    std::vector<std::string> heard() const {
        std::lock_guard lock(mutex_);
        return heard_;
    }

    // Waits until a heard text's feed part (before the first ';') matches
    // `feed`, after one that matches `after` when that is given.
    bool wait_for_feed(const std::regex& feed, const std::optional<std::regex>& after = {}) const {
        return test::poll_until(
            [&] {
                const auto all = heard();
                const auto from = after ? find_feed(all, *after) : 0;
                return from != std::string::npos && find_feed(all, feed, from) != std::string::npos;
            },
            20s);
    }

    // The index of the first text whose feed part matches, from `from` on.
    static std::size_t find_feed(const std::vector<std::string>& heard, const std::regex& feed,
                                 std::size_t from = 0) {
        for (std::size_t i = from; i < heard.size(); ++i) {
            if (heard[i].rfind("text:", 0) == 0 &&
                std::regex_match(heard[i].substr(5, heard[i].find(';') - 5), feed)) {
                return i;
            }
        }
        return std::string::npos;
    }

private:
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        heard_.push_back(std::move(event));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> heard_;
    status::Subscription subscription_;
};

TEST(Agent, PublishesTheFeedStateTheRunsAndHeartbeatsOnTheStatusBoard) {
    FeedPeer feed;
    JsonPeer kestrun("kestrun_peer.py", {});
    JsonPeer rest("rest_peer.py", {});
    LogCapture logs(test::AGENT_LOGGERS);
    BoardListener board;
    auto timings = test::test_timings();
    timings.heartbeat_interval = 50ms;
    timings.backoff_first = 600ms;
    timings.backoff_max = 600ms;
    AgentRun agent(test::agent_params(feed.port(), api_url(rest), kestrun.port()), timings);

    const std::regex connected(R"(Feed connected since \d\d:\d\d)");
    ASSERT_TRUE(board.wait_for_feed(connected));
    // The loop beats while the feed is open.
    ASSERT_TRUE(test::poll_until(
        [&] {
            const auto heard = board.heard();
            const auto open = BoardListener::find_feed(heard, connected);
            return std::count(heard.begin() + open, heard.end(), "beat") >= 3;
        },
        20s));
    feed.send(test::notification(42));
    ASSERT_TRUE(next_upload(rest));
    const std::regex one_run(R"(.*; 1 run since Start: 1 passed, 0 failed, 0 not run; )"
                             R"(last run: instance 42 PASSED at \d\d:\d\d)");
    ASSERT_TRUE(test::poll_until(
        [&] {
            const auto heard = board.heard();
            return std::any_of(heard.begin(), heard.end(),
                               [&](const std::string& e) { return std::regex_match(e, one_run); });
        },
        20s));

    // Dropped, then unavailable: the immediate retry fails, and the wait before the next shows.
    feed.refuse(503);
    feed.drop();
    ASSERT_TRUE(board.wait_for_feed(std::regex(R"(Reconnecting in 1 s \(attempt 3\))")));
    feed.refuse(0);
    ASSERT_TRUE(board.wait_for_feed(connected, std::regex("Reconnecting.*")));
    EXPECT_LT(agent.stop_and_time(), 2s);

    const auto heard = board.heard();
    const auto text_at = [&heard](std::size_t i) { return i < heard.size() ? heard[i] : "(none)"; };
    EXPECT_EQ(text_at(0), "text:Connecting to the feed; no runs since Start");
    std::size_t at = 0;
    for (const char* feed_part : {R"(Feed connected since \d\d:\d\d)", "Connecting to the feed \\(attempt 2\\)",
                                  "Reconnecting in 1 s \\(attempt 3\\)", "Connecting to the feed \\(attempt 3\\)",
                                  R"(Feed connected since \d\d:\d\d)", "Stopped"}) {
        const auto next = BoardListener::find_feed(heard, std::regex(feed_part), at);
        ASSERT_NE(next, std::string::npos) << "no '" << feed_part << "' after " << text_at(at);
        at = next;
    }
    EXPECT_EQ(heard.back().rfind("text:Stopped; 1 run since Start: 1 passed, 0 failed, 0 not run; ", 0), 0u)
        << heard.back();
    // Ready once, at the first open feed; beats also while waiting to reconnect.
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "ready"), 1);
    EXPECT_EQ(heard[BoardListener::find_feed(heard, connected) + 1], "ready");
    const auto waiting = BoardListener::find_feed(heard, std::regex("Reconnecting.*"));
    const auto reconnected = BoardListener::find_feed(heard, std::regex("Connecting.*"), waiting);
    EXPECT_GE(std::count(heard.begin() + waiting, heard.begin() + reconnected, "beat"), 3)
        << "beats during a wait of 0.48 s or more";
}

// A service manager's watchdog must not end the agent while it finishes the
// queued runs after the feed closed.
TEST(Agent, KeepsBeatingWhileItFinishesTheQueueAfterTheFeedClosed) {
    FeedPeer feed;
    JsonPeer kestrun("kestrun_peer.py", {"--delay", "2"});
    JsonPeer rest("rest_peer.py", {});
    LogCapture logs(test::AGENT_LOGGERS);
    BoardListener board;
    auto timings = test::test_timings();
    timings.heartbeat_interval = 50ms;
    AgentRun agent(test::agent_params(feed.port(), api_url(rest), kestrun.port()), timings);

    ASSERT_TRUE(board.wait_for_feed(std::regex(R"(Feed connected since \d\d:\d\d)")));
    feed.send(test::notification(1));
    ASSERT_TRUE(script_started(kestrun));
    feed.close();
    ASSERT_TRUE(agent.wait());
    EXPECT_EQ(agent.result(), 0);

    const auto heard = board.heard();
    const auto stopped = BoardListener::find_feed(heard, std::regex("Stopped"));
    ASSERT_NE(stopped, std::string::npos);
    EXPECT_GE(std::count(heard.begin() + stopped, heard.end(), "beat"), 10)
        << "beats through the rest of a 2 s script";
    const auto last_text = std::find_if(heard.rbegin(), heard.rend(), [](const std::string& e) {
        return e.rfind("text:", 0) == 0;
    });
    EXPECT_EQ(last_text->rfind("text:Stopped; 1 run since Start: 1 passed, ", 0), 0u) << *last_text;
}

TEST(Agent, AnUnusableApiUrlEndsTheProgramBeforeTheFeedOpens) {
    FeedPeer feed;
    LogCapture logs(test::AGENT_LOGGERS);
    AgentRun agent(test::agent_params(feed.port(), "127.0.0.1:9/api/v2", 9));
    ASSERT_TRUE(agent.wait());
    EXPECT_EQ(agent.exit_status(), 1);
    EXPECT_EQ(logs.entries(), (std::vector<std::string>{"DEBUG | Successfully constructed websocket connection",
                                                        "INFO | Starting websocket server...",
                                                        "ERROR | Could not connect to PractiTest server via API.",
                                                        "ERROR | Please check the API URL - 127.0.0.1:9/api/v2",
                                                        "INFO | Stopping websocket server...",
                                                        "INFO | Closing of websocket connection requested"}));
    EXPECT_FALSE(feed.wait_for("SNI", 300ms));
}

struct BusyCase {
    std::string name;
    std::vector<std::string> kestrun_args;
    std::vector<std::string> rest_args;
    bool in_upload;  // else inside the script run
    std::vector<std::string> last_lines;
    bool uploaded;  // the run reached the service before the agent ended
};

class StopWhileBusy : public testing::TestWithParam<BusyCase> {};

TEST_P(StopWhileBusy, EndsTheAgentWithinTwoSecondsAndStillEndsTheKestrunSession) {
    const auto& c = GetParam();
    FeedPeer feed;
    JsonPeer kestrun("kestrun_peer.py", c.kestrun_args);
    JsonPeer rest("rest_peer.py", c.rest_args);
    LogCapture logs(test::AGENT_LOGGERS);
    AgentRun agent(test::agent_params(feed.port(), api_url(rest), kestrun.port()));

    ASSERT_TRUE(test::eventually_logged(logs, "Websocket opened to server"));
    feed.send(test::notification());
    if (c.in_upload) {
        ASSERT_TRUE(next_upload(rest));
    } else {
        ASSERT_TRUE(kestrun.wait_for([](const json& e) { return e["call"] == "run"; }));
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(agent.stop_and_time(), 2s);
    EXPECT_EQ(agent.result(), 0);

    EXPECT_TRUE(kestrun.wait_for([](const json& e) { return e["call"] == "endsession"; }, 2s));
    EXPECT_TRUE(in_order(logs.entries(), c.last_lines));
    // A stop leaves the sender under a second: on a busy machine the stopped
    // run may still wait in the outbox, which the last lines then say.
    const bool stored = logs.contains("Results have been uploaded for test 1042");
    if (c.uploaded) {
        EXPECT_TRUE(stored || logs.contains("1 run waits to upload; it is sent at the next Start"));
    } else {
        EXPECT_FALSE(stored);
    }
    const auto entries = logs.entries();
    EXPECT_EQ(entries.back(), "INFO | Closing of websocket connection requested");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopWhileBusy,
    testing::Values(BusyCase{"InsideTheScriptRun",
                             {"--delay", "60"},
                             {},
                             false,
                             {"INFO | Ending session with Kestrun server", "INFO | Interrupt received. Exiting...",
                              "INFO | Stopping websocket server..."},
                             true},
                    // The stalled upload waits in the outbox for the next start.
                    BusyCase{"Uploading",
                             {},
                             {"--stall", "60"},
                             true,
                             {"INFO | Ending session with Kestrun server", "INFO | Interrupted...",
                              "WARNING | 1 run waits to upload; it is sent at the next Start",
                              "INFO | Stopping websocket server..."},
                             false}),
    [](const auto& info) { return info.param.name; });

TEST(Agent, NeverShowsTheTokenInTheLogOrOnStandardError) {
    const std::string token = "s3cr/t+k=n&x #1";
    TempDir results("orvane-agent");
    FeedPeer feed;
    FeedPeer refusing({"--refuse", "403"});
    JsonPeer kestrun("kestrun_peer.py", {"--results-dir", results.path().string()});
    JsonPeer rest("rest_peer.py", {"--user", "me@example.org", "--password", token});
    LogCapture logs(test::AGENT_LOGGERS);
    test::StderrCapture err;
    {
        AgentRun agent(test::agent_params(feed.port(), api_url(rest), kestrun.port(), token));
        ASSERT_TRUE(test::eventually_logged(logs, "Websocket opened to server"));
        feed.send(test::notification());
        const auto upload = next_upload(rest);
        ASSERT_TRUE(upload);
        EXPECT_EQ((*upload)["auth"]["password_ok"], true);
        ASSERT_TRUE(test::eventually_logged(logs, "Ending session with Kestrun server"));
        feed.drop();
        ASSERT_TRUE(test::eventually_logged(logs, "Websocket opened to server", 20s, 2));
        EXPECT_LT(agent.stop_and_time(), 2s);
    }
    {
        AgentRun agent(test::agent_params(refusing.port(), api_url(rest), kestrun.port(), token));
        ASSERT_TRUE(agent.wait());
        EXPECT_EQ(agent.exit_status(), 1);
    }
    const std::string trace = err.text();
    // The trace was written, with the token masked.
    EXPECT_NE(trace.find("GET /ws/1/updates/7?token=*** HTTP/1.1"), std::string::npos) << trace;
    EXPECT_NE(trace.find("websocket.WebSocketConnectionClosedException"), std::string::npos);

    std::string all_lines;
    for (const auto& line : logs.lines()) {
        all_lines += line + "\n";
    }
    EXPECT_NE(all_lines.find("404 error from websocket"), std::string::npos);
    for (const std::string& form : {token, std::string("s3cr%2Ft%2Bk%3Dn%26x"), std::string("s3cr%2ft%2bk%3dn%26x"),
                                   std::string("czNjci90K2s9biZ4"), std::string("s3cr/t+k=n")}) {
        EXPECT_EQ(all_lines.find(form), std::string::npos) << form;
        EXPECT_EQ(trace.find(form), std::string::npos) << form;
    }
}

struct BuildCase {
    std::string name;
    std::function<void(ParameterSet&)> edit;
    std::string failure;
};

class BuildFailure : public testing::TestWithParam<BuildCase> {};

TEST_P(BuildFailure, LeavesTheAgentWithoutAnyConnection) {
    const auto& c = GetParam();
    FeedPeer feed;
    auto params = test::agent_params(feed.port(), "http://127.0.0.1:9/api/v2", 9);
    c.edit(params);
    LogCapture logs(test::AGENT_LOGGERS);
    AgentRun agent(params);
    ASSERT_TRUE(agent.wait());
    EXPECT_EQ(agent.failure(), c.failure);
    EXPECT_TRUE(logs.entries().empty());
    EXPECT_FALSE(feed.wait_for("SNI", 300ms));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildFailure,
    testing::Values(
        BuildCase{"NoFeedHost", without("wss_host"), "orvane.MissingParameterError: 'wss_host'"},
        BuildCase{"NoProject", without("projectId"), "orvane.MissingParameterError: 'projectId'"},
        BuildCase{"NoToken", without("accessToken"), "orvane.MissingParameterError: 'accessToken'"},
        BuildCase{"NoApiUrl", without("api_url"), "orvane.MissingParameterError: 'api_url'"},
        BuildCase{"NoEmail", without("email"), "orvane.MissingParameterError: 'email'"},
        BuildCase{"FeedHostNotAText", [](ParameterSet& p) { p.set("wss_host", std::int64_t{5}); },
                  "std::invalid_argument: Parameter 'wss_host' must be a text (str), not int"},
        BuildCase{"ApiUrlNotAText", [](ParameterSet& p) { p.set("api_url", true); },
                  "std::invalid_argument: Parameter 'api_url' must be a text (str), not bool"}),
    [](const auto& info) { return info.param.name; });

TEST(Registry, MainResolvesToTheAgentAndStartsEveryModulesLogger) {
    JobRegistry registry;
    register_jobs(registry);
    const auto job = registry.resolve_path("main.main");
    for (const char* name : {"main", "wss_interface", "kestrun", "pt_api"}) {
        EXPECT_TRUE(spdlog::get(name)) << name;
    }
    EXPECT_THROW(job(ParameterSet{}, {}), MissingParameterError);
}

}  // namespace
}  // namespace orvane::agent
