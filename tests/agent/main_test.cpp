// The agent entry end to end: the feed peer pushes notifications, the Kestrun
// peer runs the scripts and the REST peer receives the uploads.
#include "orvane/agent.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <map>
#include <regex>

#include "agent_rig.h"
#include "agent_test_support.h"
#include "net_util.h"
#include "orvane/errors.h"
#include "orvane/status_board.h"
#include "temp_dir.h"

namespace orvane::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::AgentRig;
using test::AgentRun;
using test::FeedPeer;
using test::in_order;
using test::LogCapture;
using test::StatusListener;
using test::STOP_LIMIT;
using test::TempDir;
using test::without;

// The feed is closed by the peer here, with no stop request, so main has to end by itself and
// return 0. The log is compared entry by entry, which means that a line added, removed or moved in
// the agent's path through a passing run has to be changed in `expected` too.
TEST(Agent, RunsAPassingScriptAndUploadsItWithTheWholeLogInOrder) {
    TempDir results("orvane-agent");
    // The REST peer is given the user and password to expect, the same texts as the email and
    // default token of agent_params; the password_ok check below rests on them. The results folder
    // is passed so that the path of the first run, "run-1", is known when the log is compared.
    AgentRig rig({.kestrun_args = {"--results-dir", results.path().string(), "--output", "All good"},
                  .rest_args = {"--user", "me@example.org", "--password", "tok-123"}});

    ASSERT_TRUE(rig.opened());
    rig.feed.send(test::notification(42));
    const auto upload = rig.next_upload();
    ASSERT_TRUE(upload);
    ASSERT_TRUE(test::eventually_logged(rig.logs, "Ending session with Kestrun server"));
    // Closing only after the session has ended keeps "Websocket connection closed" behind the
    // lines of the handling. An earlier close could put that line among them, and the exact
    // comparison would fail.
    rig.feed.close();
    ASSERT_TRUE(rig.agent.wait());
    EXPECT_EQ(rig.agent.result(), 0);

    EXPECT_EQ((*upload)["path"], "/api/v2/projects/7/runs.json");
    EXPECT_EQ((*upload)["auth"]["password_ok"], true);
    const auto& data = (*upload)["body"]["data"];
    EXPECT_EQ(data["attributes"]["instance-id"], 42);
    EXPECT_EQ(data["attributes"]["exit-code"], 0);
    EXPECT_EQ(data["attributes"]["run-duration"], "00:00:12");
    EXPECT_EQ(data["attributes"]["automated-execution-output"], "All good");
    const auto& files = data["files"]["data"];
    // This has to be an ASSERT: files[0] and files[1] are read below to build the expected lines.
    // Since the names come from the upload, the log must also list the attachments in the order in
    // which the upload holds them.
    ASSERT_EQ(files.size(), 2u);

    const std::string folder = (results.path() / "run-1").string();
    std::vector<std::string> expected = {
        "DEBUG | Successfully constructed websocket connection",
        "INFO | Starting websocket server...",
        "INFO | Websocket opened to server " + rig.feed_url(),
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
    auto entries = rig.logs.entries();
    const auto uploaded = std::find(entries.begin(), entries.end(), "INFO | Results have been uploaded for test 1042");
    ASSERT_NE(uploaded, entries.end());
    // If the attachments line were missing, the second find would return end(), whose distance is
    // larger than any index, so the check would fail rather than pass by accident.
    EXPECT_GT(uploaded - entries.begin(), std::find(entries.begin(), entries.end(), "INFO | Number of attachments = 2") -
                                              entries.begin());
    // Takes out the one line whose place may vary, so that the rest can be compared exactly. The
    // erase invalidates `uploaded`, so the check of its position has to come first.
    entries.erase(uploaded);
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(rig.kestrun_calls(), (std::vector<std::string>{"startsession", "connect", "run", "endsession"}));
}

// Counts only the events that earlier wait_for calls have read; it reads nothing from the peer
// itself. A caller must first wait for the last event that is to be counted. The rfind from
// position 0 is a test for "starts with".
std::size_t count_events(const FeedPeer& feed, const std::string& prefix) {
    const auto& events = feed.events();
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const std::string& e) {
        return e.rfind(prefix, 0) == 0;
    }));
}

TEST(Agent, QueuesNotificationsThatArriveDuringAScriptAndHandlesThemInOrder) {
    AgentRig rig({.kestrun_args = {"--delay", "2"}});

    ASSERT_TRUE(rig.opened());
    rig.feed.send(test::notification(1, "Scripts/S1"));
    // Notification 1 must be running before the next two are sent. Then 2 finds one test at work
    // and logs "1 waiting", and 3 logs "2 waiting"; without this wait the counts would depend on
    // timing.
    ASSERT_TRUE(rig.script_started());
    rig.feed.send(test::notification(2, "Scripts/S2"));
    rig.feed.send(test::notification(3, "Scripts/S3"));
    EXPECT_EQ(rig.uploaded_instances(3), (std::vector<int>{1, 2, 3}));
    ASSERT_TRUE(test::eventually_logged(rig.logs, "Ending session with Kestrun server", 20s, 3));
    // The stop may come only once the third session has ended, which the wait before it ensures. A
    // stop during a script would record that run as not run.
    EXPECT_LT(rig.agent.stop_and_time(), STOP_LIMIT);

    // The expected list begins with S2 because the run of S1 is the one that script_started()
    // waited for above.
    EXPECT_EQ(rig.script_runs(), (std::vector<std::string>{"runWithNewResults \"Scripts/S2\"",
                                                           "runWithNewResults \"Scripts/S3\""}));
    EXPECT_FALSE(rig.logs.contains("Reconnecting"));
    EXPECT_TRUE(in_order(rig.logs.entries(), {"INFO | Notification queued behind the running test (1 waiting)",
                                          "INFO | Notification queued behind the running test (2 waiting)",
                                          "INFO | Ending session with Kestrun server",
                                          "INFO | All relevant fields present!",
                                          "INFO | Ending session with Kestrun server",
                                          "INFO | All relevant fields present!"}));
    // The uploads are checked in a list of their own, since they go on beside the handling: their
    // order among themselves is fixed, but not their place between the lines of the queue.
    EXPECT_TRUE(in_order(rig.logs.entries(), {"INFO | Results have been uploaded for test 1001",
                                              "INFO | Results have been uploaded for test 1002",
                                              "INFO | Results have been uploaded for test 1003"}));
    // Only a running test makes a notification wait: 2 and 3 found none.
    EXPECT_EQ(rig.count_lines("Notification queued behind"), 2u);
}

// A server that pings every second and gives up on a client after a second
// without its pong, as proxies in front of a service do, while a script runs
// several times as long.
TEST(Agent, KeepsAnsweringTheFeedsPingsWhileAScriptRuns) {
    // With a ping each second and one second to answer it, a client that the script blocked would
    // be given up after about 2 s, while the 5 s script still had some 3 s to go. The script must
    // stay clearly longer than interval and timeout together for this test to mean anything.
    AgentRig rig({.feed_args = {"--ping-interval", "1", "--ping-timeout", "1"}, .kestrun_args = {"--delay", "5"}});

    ASSERT_TRUE(rig.feed.wait_for("OPEN "));
    rig.feed.send(test::notification(1, "Scripts/Long1"));
    ASSERT_TRUE(rig.script_started());
    // Three keepalive pings answered after the notification went out: two
    // seconds and more into the script.
    ASSERT_TRUE(rig.feed.wait_for("SENT 1"));
    // The peer's events are read in sequence, so these are three different pongs, and they come
    // after the sending of notification 1.
    for (int pong = 1; pong <= 3; ++pong) {
        ASSERT_TRUE(rig.feed.wait_for("PONG")) << pong;
    }
    // Sent some 2 to 3 s into a 5 s script, so it still finds the first test running; the line "1
    // waiting" checked below depends on that.
    rig.feed.send(test::notification(2, "Scripts/Long2"));
    EXPECT_EQ(rig.uploaded_instances(2), (std::vector<int>{1, 2}));
    ASSERT_TRUE(test::eventually_logged(rig.logs, "Ending session with Kestrun server", 20s, 2));
    EXPECT_LT(rig.agent.stop_and_time(), STOP_LIMIT);

    // One connection all along: the peer saw no other handshake and no close before the stop.
    rig.feed.wait_for("CLOSED", 5s);
    EXPECT_EQ(count_events(rig.feed, "OPEN "), 1u);
    EXPECT_EQ(count_events(rig.feed, "CLOSED"), 1u);
    EXPECT_FALSE(rig.logs.contains("Reconnecting"));
    EXPECT_TRUE(in_order(rig.logs.entries(), {"INFO | Notification queued behind the running test (1 waiting)",
                                              "INFO | Results have been uploaded for test 1001",
                                              "INFO | Results have been uploaded for test 1002"}));
}

TEST(Agent, ALostConnectionDuringAScriptIsReopenedAndTheRunStillUploaded) {
    // The script has to outlast the drop, the reconnect and the arrival of notification 2. If it
    // ended earlier, 2 would be handled at once and the expected "queued behind" line would be
    // missing.
    AgentRig rig({.kestrun_args = {"--delay", "4"}});

    ASSERT_TRUE(rig.opened());
    rig.feed.send(test::notification(1));
    ASSERT_TRUE(rig.script_started());
    rig.feed.drop();
    // Waits for the second opening. The peer can send notification 2 only over the new connection,
    // while the run of notification 1 goes on independently of the lost one.
    ASSERT_TRUE(rig.opened(2));
    rig.feed.send(test::notification(2));
    EXPECT_EQ(rig.uploaded_instances(2), (std::vector<int>{1, 2}));
    ASSERT_TRUE(test::eventually_logged(rig.logs, "Ending session with Kestrun server", 20s, 2));
    EXPECT_LT(rig.agent.stop_and_time(), STOP_LIMIT);
    EXPECT_TRUE(in_order(rig.logs.entries(), {"INFO | All relevant fields present!",
                                              "ERROR | An error has occurred. Reconnecting...",
                                              "INFO | Websocket opened to server " + rig.feed_url(),
                                              "INFO | Notification queued behind the running test (1 waiting)",
                                              "INFO | Results have been uploaded for test 1001",
                                              "INFO | Results have been uploaded for test 1002"}));
}

TEST(Agent, AFeedClosedDuringAScriptEndsTheAgentOnceTheQueueIsHandled) {
    AgentRig rig({.kestrun_args = {"--delay", "2"}});

    ASSERT_TRUE(rig.opened());
    rig.feed.send(test::notification(1));
    ASSERT_TRUE(rig.script_started());
    rig.feed.send(test::notification(2));
    ASSERT_TRUE(test::eventually_logged(rig.logs, "Notification queued behind the running test (1 waiting)"));
    // At this point 1 is running and 2 is known to be queued, so the close meets both kinds of
    // unfinished work. Unlike a stop request, it lets them finish: both are run and uploaded
    // before main returns 0.
    rig.feed.close();
    ASSERT_TRUE(rig.agent.wait());
    EXPECT_EQ(rig.agent.result(), 0);
    EXPECT_EQ(rig.uploaded_instances(2), (std::vector<int>{1, 2}));

    const auto entries = rig.logs.entries();
    EXPECT_TRUE(in_order(entries, {"INFO | Websocket connection closed",
                                   "INFO | Results have been uploaded for test 1001",
                                   "INFO | Results have been uploaded for test 1002"}));
    EXPECT_TRUE(in_order(entries, {"INFO | Ending session with Kestrun server", "INFO | Interrupted..."}));
    ASSERT_GE(entries.size(), 2u);
    // The last two entries are compared exactly, so no upload or handling line may follow the
    // shutdown lines. The size check before it keeps end() - 2 inside the vector.
    EXPECT_EQ(std::vector<std::string>(entries.end() - 2, entries.end()),
              (std::vector<std::string>{"INFO | Stopping websocket server...",
                                        "INFO | Closing of websocket connection requested"}));
}

TEST(Agent, AStopRecordsTheRunningAndTheQueuedTestsAsNotRunAndSendsThem) {
    // The script would take 60 s, far longer than the stop may take, so run 1 cannot finish by
    // itself and its upload must come from the stop.
    AgentRig rig({.kestrun_args = {"--delay", "60"}});

    ASSERT_TRUE(rig.opened());
    rig.feed.send(test::notification(1));
    ASSERT_TRUE(rig.script_started());
    rig.feed.send(test::notification(2));
    // A message that is no notification takes a place in the queue as well: it is one of the "3
    // waiting", and the warning shows it as "?" because it has no instance. It leads to no upload,
    // so `outputs` holds three entries for four messages.
    rig.feed.send(std::string("not a notification"));
    rig.feed.send(test::notification(3));
    ASSERT_TRUE(test::eventually_logged(rig.logs, "(3 waiting)"));
    EXPECT_LT(rig.agent.stop_and_time(), STOP_LIMIT);
    EXPECT_EQ(rig.agent.result(), 0);

    EXPECT_TRUE(in_order(rig.logs.entries(), {"INFO | Ending session with Kestrun server",
                                              "WARNING | Not handled because the agent stopped: instances 2, ?, 3",
                                              "INFO | Interrupt received. Exiting...",
                                              "INFO | Stopping websocket server...",
                                              "INFO | Closing of websocket connection requested"}));
    // The fields are checked when a notification is handled, not when it is queued. Only the first
    // was handled, hence a single line.
    EXPECT_EQ(rig.count_lines("All relevant fields present!"), 1u);
    std::map<int, std::string> outputs;
    // Reads until no upload arrives for 300 ms, so a run that should not have been sent would
    // appear as an extra key. The map is keyed by instance, which leaves the order of the uploads
    // open.
    while (const auto upload = rig.next_upload(300ms)) {
        const auto& attributes = (*upload)["body"]["data"]["attributes"];
        EXPECT_EQ(attributes["exit-code"], 1);
        outputs[attributes["instance-id"].get<int>()] = attributes["automated-execution-output"];
    }
    EXPECT_EQ(outputs, (std::map<int, std::string>{{1, "Stopped while the script ran"},
                                                   {2, "The agent stopped before this test ran"},
                                                   {3, "The agent stopped before this test ran"}}));
    EXPECT_FALSE(rig.logs.contains("runs wait to upload"));
}

TEST(Agent, ReconnectsAfterADroppedConnectionAndHandlesTheNextNotification) {
    AgentRig rig;

    ASSERT_TRUE(rig.opened());
    rig.feed.drop();
    ASSERT_TRUE(rig.opened(2));
    // The log names the test rather than the instance. In these tests its number is 1000 plus the
    // instance, so instance 77 appears as test 1077 below.
    rig.feed.send(test::notification(77));
    const auto upload = rig.next_upload();
    ASSERT_TRUE(upload);
    EXPECT_EQ((*upload)["body"]["data"]["attributes"]["instance-id"], 77);
    ASSERT_TRUE(test::eventually_logged(rig.logs, "Ending session with Kestrun server"));
    EXPECT_LT(rig.agent.stop_and_time(), STOP_LIMIT);
    EXPECT_TRUE(in_order(rig.logs.entries(),
                         {"ERROR | An error has occurred. Reconnecting...",
                          "INFO | Websocket opened to server " + rig.feed_url(),
                          "INFO | Results have been uploaded for test 1077"}));
}

TEST(Agent, PublishesTheFeedStateTheRunsAndHeartbeatsOnTheStatusBoard) {
    auto timings = test::test_timings();
    timings.heartbeat_interval = 50ms;
    // With the first and the longest backoff equal, the wait does not grow between attempts. Even
    // the shortest wait of 0.48 s mentioned below leaves room for about nine beats at 50 ms, of
    // which the test asks for three.
    timings.backoff_first = 600ms;
    timings.backoff_max = 600ms;
    AgentRig rig({.timings = timings});
    const StatusListener& board = rig.board;

    const std::regex connected(R"(Feed connected since \d\d:\d\d)");
    ASSERT_TRUE(board.wait_for_feed(connected));
    // The loop beats while the feed is open.
    ASSERT_TRUE(test::poll_until(
        [&] {
            // Takes a new copy on each poll and counts only from the connected text onward, so
            // beats sent while connecting do not help. wait_for_feed has already seen that text,
            // so the index is valid.
            const auto heard = board.heard();
            const auto open = StatusListener::find_feed(heard, connected);
            return std::count(heard.begin() + open, heard.end(), "beat") >= 3;
        },
        20s));
    rig.feed.send(test::notification(42));
    ASSERT_TRUE(rig.next_upload());
    // regex_match has to cover the whole entry, so the leading ".*" stands for the feed's part of
    // the text, which comes before the first semicolon.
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
    rig.feed.refuse(503);
    // The refusal must be in place before the drop, or the immediate retry would succeed. The
    // first connection was attempt 1, the retry without a wait is attempt 2 and gets the 503, so
    // the board announces the wait for attempt 3.
    rig.feed.drop();
    ASSERT_TRUE(board.wait_for_feed(std::regex(R"(Reconnecting in 1 s \(attempt 3\))")));
    rig.feed.refuse(0);
    // The first connection has already left a text that matches `connected`. The second pattern
    // makes this wait look for one that follows the reconnecting text.
    ASSERT_TRUE(board.wait_for_feed(connected, std::regex("Reconnecting.*")));
    EXPECT_LT(rig.agent.stop_and_time(), STOP_LIMIT);

    const auto heard = board.heard();
    const auto text_at = [&heard](std::size_t i) { return i < heard.size() ? heard[i] : "(none)"; };
    EXPECT_EQ(text_at(0), "text:Connecting to the feed; no runs since Start");
    std::size_t at = 0;
    // Each search starts from the entry found last, so the texts must appear in this order, while
    // beats and other texts may come between. The ASSERT ends the test before a failed search
    // could be used as a position.
    for (const char* feed_part : {R"(Feed connected since \d\d:\d\d)", "Connecting to the feed \\(attempt 2\\)",
                                  "Reconnecting in 1 s \\(attempt 3\\)", "Connecting to the feed \\(attempt 3\\)",
                                  R"(Feed connected since \d\d:\d\d)", "Stopped"}) {
        const auto next = StatusListener::find_feed(heard, std::regex(feed_part), at);
        ASSERT_NE(next, std::string::npos) << "no '" << feed_part << "' after " << text_at(at);
        at = next;
    }
    EXPECT_EQ(heard.back().rfind("text:Stopped; 1 run since Start: 1 passed, 0 failed, 0 not run; ", 0), 0u)
        << heard.back();
    // Ready once, at the first open feed; beats also while waiting to reconnect.
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "ready"), 1);
    // The ready signal must directly follow the first connected text, not the earlier connecting
    // text, so readiness means that the feed is open.
    EXPECT_EQ(heard[StatusListener::find_feed(heard, connected) + 1], "ready");
    const auto waiting = StatusListener::find_feed(heard, std::regex("Reconnecting.*"));
    const auto reconnected = StatusListener::find_feed(heard, std::regex("Connecting.*"), waiting);
    // Only beats between the reconnecting text and the next connecting text count, which ties them
    // to the wait itself.
    EXPECT_GE(std::count(heard.begin() + waiting, heard.begin() + reconnected, "beat"), 3)
        << "beats during a wait of 0.48 s or more";
}

// A service manager's watchdog must not end the agent while it finishes the
// queued runs after the feed closed.
TEST(Agent, KeepsBeatingWhileItFinishesTheQueueAfterTheFeedClosed) {
    auto timings = test::test_timings();
    timings.heartbeat_interval = 50ms;
    AgentRig rig({.kestrun_args = {"--delay", "2"}, .timings = timings});

    ASSERT_TRUE(rig.board.wait_for_feed(std::regex(R"(Feed connected since \d\d:\d\d)")));
    rig.feed.send(test::notification(1));
    ASSERT_TRUE(rig.script_started());
    // Closes the feed while the 2 s script is still running. At one beat per 50 ms about 40 beats
    // fit into the script, so the 10 asked for below leave a wide margin for a slow machine.
    rig.feed.close();
    ASSERT_TRUE(rig.agent.wait());
    EXPECT_EQ(rig.agent.result(), 0);

    const auto heard = rig.board.heard();
    // The board shows "Stopped" when the feed ends, before the running script does. Beats after
    // that entry therefore belong to the time in which the agent finishes its work.
    const auto stopped = StatusListener::find_feed(heard, std::regex("Stopped"));
    ASSERT_NE(stopped, std::string::npos);
    EXPECT_GE(std::count(heard.begin() + stopped, heard.end(), "beat"), 10)
        << "beats through the rest of a 2 s script";
    // Beats may follow the last text, so it is searched from the back instead of taken with
    // heard.back(). The search must find one, since the "Stopped" entry was asserted above.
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
    // The agent leaves through an ExitRequest here, so the status is read with exit_status(), not
    // from main's return value.
    EXPECT_EQ(agent.exit_status(), 1);
    EXPECT_EQ(logs.entries(), (std::vector<std::string>{"DEBUG | Successfully constructed websocket connection",
                                                        "INFO | Starting websocket server...",
                                                        "ERROR | Could not connect to PractiTest server via API.",
                                                        "ERROR | Please check the API URL - 127.0.0.1:9/api/v2",
                                                        "INFO | Stopping websocket server...",
                                                        "INFO | Closing of websocket connection requested"}));
    // The server name is part of a TLS client's first message. Waiting for that event instead of
    // "OPEN" also notices a connection that got no further than the start of its handshake.
    EXPECT_FALSE(feed.wait_for("SNI", 300ms));
}

// One point at which the agent waits for a peer when the stop comes. `name` becomes part of the
// test's name, so it may hold only letters, digits and underscores.
struct BusyCase {
    std::string name;
    std::vector<std::string> kestrun_args;
    std::vector<std::string> rest_args;
    bool in_upload;  // else inside the script run
    // Must appear in this order, though other lines may come between them.
    std::vector<std::string> last_lines;
    bool uploaded;  // the run reached the service before the agent ended
};

class StopWhileBusy : public testing::TestWithParam<BusyCase> {};

// The limit is STOP_LIMIT, so the two seconds of the name become six in the sanitizer build.
TEST_P(StopWhileBusy, EndsTheAgentWithinTwoSecondsAndStillEndsTheKestrunSession) {
    const auto& c = GetParam();
    AgentRig rig({.kestrun_args = c.kestrun_args, .rest_args = c.rest_args});

    ASSERT_TRUE(rig.opened());
    rig.feed.send(test::notification());
    // The peer has the request: the agent waits for its answer, which does not come.
    if (c.in_upload) {
        ASSERT_TRUE(rig.next_upload());
    } else {
        ASSERT_TRUE(rig.script_started());
    }
    EXPECT_LT(rig.agent.stop_and_time(), STOP_LIMIT);
    EXPECT_EQ(rig.agent.result(), 0);

    // The session's end is checked at the Kestrun peer as well as in the log: the call must really
    // have arrived there, although the stop cut the work short.
    EXPECT_TRUE(rig.kestrun.wait_for([](const json& e) { return e["call"] == "endsession"; }, 2s));
    EXPECT_TRUE(in_order(rig.logs.entries(), c.last_lines));
    // A stop leaves the sender under a second: on a busy machine the stopped
    // run may still wait in the outbox, which the last lines then say.
    const bool stored = rig.logs.contains("Results have been uploaded for test 1042");
    if (c.uploaded) {
        EXPECT_TRUE(stored || rig.logs.contains("1 run waits to upload; it is sent at the next Start"));
    } else {
        EXPECT_FALSE(stored);
    }
    const auto entries = rig.logs.entries();
    EXPECT_EQ(entries.back(), "INFO | Closing of websocket connection requested");
}

// Both peers hold their answer back for 60 s, so only the stop can end the wait. The closing lines
// differ: a stop that interrupts a script logs "Interrupt received. Exiting...", while one that
// meets just a pending upload, which runs beside the handling, logs "Interrupted...".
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
    // The token holds characters that a URL must escape, so its plain and its encoded forms differ
    // and both can be searched for.
    const std::string token = "s3cr/t+k=n&x #1";
    TempDir results("orvane-agent");
    FeedPeer refusing({"--refuse", "403"});
    AgentRig rig({.kestrun_args = {"--results-dir", results.path().string()},
                  .rest_args = {"--user", "me@example.org", "--password", token},
                  .token = token,
                  .capture_stderr = true});
    ASSERT_TRUE(rig.opened());
    rig.feed.send(test::notification());
    const auto upload = rig.next_upload();
    ASSERT_TRUE(upload);
    EXPECT_EQ((*upload)["auth"]["password_ok"], true);
    ASSERT_TRUE(test::eventually_logged(rig.logs, "Ending session with Kestrun server"));
    // The drop leads the agent through its error path, so that the text of the exception and a
    // second handshake are in the trace too.
    rig.feed.drop();
    ASSERT_TRUE(rig.opened(2));
    EXPECT_LT(rig.agent.stop_and_time(), STOP_LIMIT);
    {
        // A second agent meets a refused handshake, which takes another path through the logging
        // than a lost connection and ends with status 1. Its lines go to the same captures.
        AgentRun agent(test::agent_params(refusing.port(), rig.api_url(), rig.kestrun.port(), token));
        ASSERT_TRUE(agent.wait());
        EXPECT_EQ(agent.exit_status(), 1);
    }
    const std::string trace = rig.err->text();
    // The trace was written, with the token masked.
    EXPECT_NE(trace.find("GET /ws/1/updates/7?token=*** HTTP/1.1"), std::string::npos) << trace;
    EXPECT_NE(trace.find("websocket.WebSocketConnectionClosedException"), std::string::npos);

    std::string all_lines;
    for (const auto& line : rig.logs.lines()) {
        all_lines += line + "\n";
    }
    // Comes from the refused agent. Finding it shows that the search below covers that agent's
    // log; without such a check, an empty log would pass.
    EXPECT_NE(all_lines.find("404 error from websocket"), std::string::npos);
    // Percent escapes may be written with capital or small hex digits, so both are searched for.
    // The escaped forms stop before the token's space, which can be written as "+" or "%20".
    for (const std::string& form : {token, std::string("s3cr%2Ft%2Bk%3Dn%26x"), std::string("s3cr%2ft%2bk%3dn%26x"),
                                   std::string("czNjci90K2s9biZ4"), std::string("s3cr/t+k=n")}) {
        EXPECT_EQ(all_lines.find(form), std::string::npos) << form;
        EXPECT_EQ(trace.find(form), std::string::npos) << form;
    }
}

// `edit` spoils one parameter of an otherwise complete set, and `failure` is the whole text of the
// exception that then leaves main.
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
    // The parameters are read before the first log line, so a failure here leaves the log empty,
    // unlike the unusable API URL above, which is noticed only after the start was logged.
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
    // spdlog::get returns a null pointer for a name that is not registered, so each logger must
    // exist before the job is called.
    for (const char* name : {"main", "wss_interface", "kestrun", "pt_api"}) {
        EXPECT_TRUE(spdlog::get(name)) << name;
    }
    // Called directly, without AgentRun, so the exception reaches the test. That an empty set
    // raises the missing-parameter error shows that the path led to a job that reads the agent's
    // parameters.
    EXPECT_THROW(job(ParameterSet{}, {}), MissingParameterError);
}

}  // namespace
}  // namespace orvane::agent
