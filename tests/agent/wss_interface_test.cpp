// The update-feed session against a real TLS WebSocket server
// (tests/peers/feed_peer.py, python3-websockets).
#include "orvane/wss_interface.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "agent_test_support.h"
#include "net_util.h"
#include "orvane/status_board.h"
#include "status_listener.h"

namespace orvane::wss_interface {
namespace {

using namespace std::chrono_literals;
using test::AgentRun;
using test::closed_port;
using test::FeedPeer;
using test::in_order;
using test::LogCapture;
using test::STOP_LIMIT;

// A listening socket that never accepts: connections are made by the kernel
// but the TLS handshake is never answered.
class BlackHole {
public:
    // The `{}` initialiser leaves sin_port at 0, so bind picks a free port and tests running side
    // by side do not collide over a fixed one.
    BlackHole() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        // Only getsockname tells which port the kernel chose. It comes back in network byte order,
        // hence the ntohs below.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    // The socket stays open until here, so the object has to be declared before the agent that
    // connects to it and so outlive it.
    ~BlackHole() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The default token is the one the first test expects in the request URL. `wss_host` is passed on
// as given, so a case may include a scheme, a port that is no number, or a path.
ParameterSet feed_params(const std::string& wss_host, const std::string& token = "tok-123") {
    // Nothing is uploaded in these tests: the REST and Kestrun addresses are never used.
    auto params = test::agent_params(0, "http://127.0.0.1:9/api/v2", 9, token);
    params.set("wss_host", wss_host);
    return params;
}

std::string local(int port) {
    return "localhost:" + std::to_string(port);
}

// Follows one whole session without a stop request: the peer's clean close alone has to make the
// agent return 0. The log is compared as a complete list, so an additional, missing or reordered
// line fails the test.
TEST(FeedSession, OpensWithTheFeedUrlAndEndsWhenTheServerClosesCleanly) {
    FeedPeer peer;
    LogCapture logs(test::AGENT_LOGGERS);
    AgentRun agent(feed_params(local(peer.port())));

    ASSERT_TRUE(peer.wait_for("SNI localhost"));
    // The events are awaited in the order of the handshake: the server name arrives with the TLS
    // hello, the request path only once TLS is up.
    const auto open = peer.wait_for("OPEN ");
    ASSERT_TRUE(open);
    EXPECT_EQ(*open, "OPEN /ws/1/updates/7?token=tok-123");
    // The peer reports OPEN from its own side, possibly before the agent has logged the opening.
    // Closing only after the agent's line keeps the log order below fixed.
    ASSERT_TRUE(test::eventually_logged(logs, "Websocket opened to server"));
    peer.close();

    ASSERT_TRUE(agent.wait());
    EXPECT_EQ(agent.result(), 0);
    // The logged URL is the requested one without its query, so the token seen in the OPEN event
    // must not show up in the log.
    const std::string url = "wss://localhost:" + std::to_string(peer.port()) + "/ws/1/updates/7";
    EXPECT_EQ(logs.entries(), (std::vector<std::string>{
                                  "DEBUG | Successfully constructed websocket connection",
                                  "INFO | Starting websocket server...",
                                  "INFO | Websocket opened to server " + url,
                                  "INFO | Websocket connection closed",
                                  "INFO | Interrupted...",
                                  "INFO | Stopping websocket server...",
                                  "INFO | Closing of websocket connection requested",
                              }));
}

// One failure that no retry can mend. The `{port}` placeholder is needed because the peer's port
// is known only once it runs, long after the cases are built.
struct FatalCase {
    std::string name;
    std::string wss_host;  // "{port}" is replaced by the peer's port
    int refuse_status;     // the peer refuses the handshake with it; 0: no peer needed
    // Just the lines particular to the case; the test adds the two start lines before them and the
    // two closing lines after them.
    std::vector<std::string> lines;
};

class FatalFeedError : public testing::TestWithParam<FatalCase> {};

// The agent has to end by itself, with exit status 1 and no returned result, and without a
// reconnect line: the full log is compared, so a retry would show as a surplus entry.
TEST_P(FatalFeedError, EndsTheProgramWithStatusOneAfterTwoErrorLines) {
    const auto& c = GetParam();
    std::unique_ptr<FeedPeer> peer;
    std::string host = c.wss_host;
    // With status 0 no peer is started, as those hosts are already unusable before a connection
    // could be made. The pointer then stays null, which the loop over the lines checks.
    if (c.refuse_status != 0) {
        peer = std::make_unique<FeedPeer>(std::vector<std::string>{"--refuse", std::to_string(c.refuse_status)});
        host = std::regex_replace(host, std::regex("\\{port\\}"), std::to_string(peer->port()));
    }
    LogCapture logs(test::AGENT_LOGGERS);
    AgentRun agent(feed_params(host));

    ASSERT_TRUE(agent.wait());
    EXPECT_EQ(agent.exit_status(), 1);
    EXPECT_FALSE(agent.result());
    auto expected = std::vector<std::string>{"DEBUG | Successfully constructed websocket connection",
                                             "INFO | Starting websocket server..."};
    // Taken by value because the case is const and the replacement below changes the text. A line
    // without the placeholder comes through unchanged.
    for (auto line : c.lines) {
        if (peer) {
            line = std::regex_replace(line, std::regex("\\{port\\}"), std::to_string(peer->port()));
        }
        expected.push_back(line);
    }
    expected.push_back("INFO | Stopping websocket server...");
    expected.push_back("INFO | Closing of websocket connection requested");
    EXPECT_EQ(logs.entries(), expected);
}

// Shared by the five refusals below: the text says 404 whichever of 400, 401, 403, 404 and 410 the
// peer answered. The 7 is the project number that also ends the feed URL.
const std::vector<std::string> CREDENTIAL_LINES = {
    "ERROR | 404 error from websocket. Please check the credentials are correct",
    "ERROR | Project ID = 7"};

INSTANTIATE_TEST_SUITE_P(
    Cases, FatalFeedError,
    testing::Values(
        FatalCase{"UnresolvableHost", "no-such-host.invalid", 0,
                  {"ERROR | Websocket URL wss://no-such-host.invalid/ws/1/updates/7 could not be reached.",
                   "ERROR | Please check the URL was entered correctly."}},
        FatalCase{"EmptyNetworkLocation", "", 0,
                  {"ERROR | Websocket URL wss:///ws/1/updates/7 could not be reached.",
                   "ERROR | Please check the URL was entered correctly."}},
        FatalCase{"PortNotANumber", "https://localhost:http/x", 0,
                  {"ERROR | Websocket URL wss://localhost:http/ws/1/updates/7 could not be reached.",
                   "ERROR | Please check the URL was entered correctly."}},
        FatalCase{"Refused404", "localhost:{port}", 404, CREDENTIAL_LINES},
        FatalCase{"Refused401", "localhost:{port}", 401, CREDENTIAL_LINES},
        FatalCase{"Refused403", "wss://localhost:{port}/some/path?x=1", 403, CREDENTIAL_LINES},
        FatalCase{"Refused400", "localhost:{port}", 400, CREDENTIAL_LINES},
        FatalCase{"Refused410", "localhost:{port}", 410, CREDENTIAL_LINES}),
    [](const auto& info) { return info.param.name; });

// Lines of the form "INFO | Waiting 1.23 seconds before reconnecting", as seconds.
std::vector<double> logged_waits(const std::vector<std::string>& entries) {
    // regex_match has to cover the whole entry, so lines with another level or with text around
    // the sentence are skipped. The one group is the number: "INFO | Waiting 0.20 seconds before
    // reconnecting" adds 0.2.
    static const std::regex wait(R"(INFO \| Waiting ([0-9.]+) seconds before reconnecting)");
    std::vector<double> waits;
    std::smatch m;
    for (const auto& entry : entries) {
        if (std::regex_match(entry, m, wait)) {
            waits.push_back(std::stod(m[1]));
        }
    }
    return waits;
}

// Nothing listens on the closed port, so each attempt fails at once and the time between attempts
// is the backoff alone.
TEST(FeedSession, ReconnectsAfterRefusedConnectionsWithDoublingWaits) {
    LogCapture logs(test::AGENT_LOGGERS);
    SessionTimings timings;
    timings.backoff_first = 100ms;
    // The cap is reached by the third wait: 100 ms doubles to 200 and 400, and the next doubling
    // to 800 is cut back to 400.
    timings.backoff_max = 400ms;
    AgentRun agent(feed_params(local(closed_port())), timings);

    // Waits of about 0.1, 0.2, 0.4 and 0.4 s follow the first, immediate retry.
    test::poll_until([&] { return logged_waits(logs.entries()).size() >= 5; }, 20s);
    // The agent would go on retrying for as long as it runs, so the stop falls among its retries
    // and still has to end it with result 0.
    EXPECT_LT(agent.stop_and_time(), STOP_LIMIT);
    EXPECT_EQ(agent.result(), 0);

    const auto entries = logs.entries();
    const std::string refused = "ERROR | websocket.WebSocketNetworkException: connect: Connection refused";
    const std::string again = "ERROR | An error has occurred. Reconnecting...";
    ASSERT_TRUE(in_order(entries, {"INFO | Starting websocket server...", refused, again, refused,
                                   again}));
    // The first retry is immediate: no wait between the first two attempts.
    const auto first_again = std::find(entries.begin(), entries.end(), again);
    // The sequence checked above has another refusal after the first such line, so the next
    // element read below exists. A "Waiting" line in that place would mean that the first retry
    // was delayed.
    ASSERT_NE(first_again, entries.end());
    EXPECT_EQ(*std::next(first_again), refused);

    const auto waits = logged_waits(entries);
    ASSERT_GE(waits.size(), 4u);
    // Each wait may differ by a fifth either way, and 0.005 allows for rounding to two decimals.
    // The first may thus lie between 0.075 and 0.125. The upper bound is also held to the cap, so
    // a wait of nominally 0.4 may be logged as 0.405 at most, not 0.485.
    const double expected[] = {0.1, 0.2, 0.4, 0.4};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_GE(waits[i], expected[i] * 0.8 - 0.005) << "wait " << i;
        EXPECT_LE(waits[i], std::min(0.4, expected[i] * 1.2) + 0.005) << "wait " << i;
    }
    EXPECT_TRUE(in_order(entries, {"INFO | Interrupted...", "INFO | Stopping websocket server...",
                                   "INFO | Closing of websocket connection requested"}));
}

// An outage of the service (429, 5xx) is retried with the backoff, as long as
// Retry-After asks (up to backoff_max), and is no credential error.
struct UnavailableCase {
    // One kind of outage and the wait it should cause. The cap is passed on as `backoff_max`; its
    // default of 3 s is what a longer Retry-After is cut down to.
    std::string name;
    int status;
    std::string retry_after;  // "" : none; "date+N": an HTTP date N seconds ahead
    double first_wait;        // seconds; 0: the first retry is immediate
    double tolerance;
    std::chrono::milliseconds cap = 3s;
};

class UnavailableFeed : public testing::TestWithParam<UnavailableCase> {};

// Formats a time in the date form that Retry-After allows, which is always in GMT, hence gmtime_r.
// The fraction of the current second is lost: 4 seconds ahead taken at 10.7 s gives 14, only 3.3 s
// away.
std::string http_date_in(std::chrono::seconds ahead) {
    const std::time_t when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead);
    std::tm parts{};
    gmtime_r(&when, &parts);
    // The text has 29 characters and a terminator, so it fits well within the buffer.
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

// The peer refuses until two warnings are logged, then accepts, and the agent has to open the feed
// without help. A Retry-After of "date+4" is recognised by its prefix, and substr(5) leaves the
// "4" to be turned into a date.
TEST_P(UnavailableFeed, IsAWarningAndRetriedUntilTheServiceIsBack) {
    const auto& c = GetParam();
    FeedPeer peer;
    // The date is taken once the peer runs: its start-up would eat into it.
    peer.refuse(c.status, c.retry_after.rfind("date+", 0) == 0
                              ? http_date_in(std::chrono::seconds(std::stoi(c.retry_after.substr(5))))
                              : c.retry_after);
    LogCapture logs(test::AGENT_LOGGERS);
    SessionTimings timings;
    timings.backoff_first = 100ms;
    timings.backoff_max = c.cap;
    AgentRun agent(feed_params(local(peer.port())), timings);

    const std::string warning =
        "WARNING | Feed not available (HTTP " + std::to_string(c.status) + "), retrying";
    // Two warnings are awaited, not one, because the checks below need the second attempt: either
    // what stands directly after the first warning, or the length of the wait between them.
    ASSERT_TRUE(test::eventually_logged(logs, "Feed not available", 20s, 2));
    peer.refuse(0);
    ASSERT_TRUE(test::eventually_logged(logs, "Websocket opened to server", 20s));
    EXPECT_LT(agent.stop_and_time(), STOP_LIMIT);
    EXPECT_EQ(agent.result(), 0);

    const auto entries = logs.entries();
    const auto first = std::find(entries.begin(), entries.end(), warning);
    ASSERT_NE(first, entries.end());
    const auto waits = logged_waits(entries);
    // A zero stands for an immediate retry, so the second warning has to follow the first with no
    // "Waiting" line in between.
    if (c.first_wait == 0) {
        EXPECT_EQ(*std::next(first), warning);
    } else {
        ASSERT_FALSE(waits.empty());
        EXPECT_NEAR(waits[0], c.first_wait, c.tolerance);
    }
    // No entry may be an error: that is what tells an outage from the refusals that end the
    // program with the credential lines.
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.rfind("ERROR", 0), std::string::npos) << entry;
    }
    EXPECT_TRUE(in_order(entries, {warning, warning, "INFO | Websocket opened to server wss://" +
                                                         local(peer.port()) + "/ws/1/updates/7"}));
}

// One second is asked for while the backoff would start at 0.1, so the service's figure decides.
// 120 seconds are cut to the cap of 3. The date case raises the cap to 10 s so that it is not cut,
// and accepts 2.95 to 4.05 seconds. Without Retry-After the first retry is immediate.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnavailableFeed,
    testing::Values(UnavailableCase{"TooManyRequestsAsksForOneSecond", 429, "1", 1.0, 0.01},
                    UnavailableCase{"ServiceUnavailableAsksBeyondTheCap", 503, "120", 3.0, 0.01},
                    // The date has whole seconds: 3 to 4 seconds ahead when the agent reads it.
                    UnavailableCase{"ServiceUnavailableUntilADate", 503, "date+4", 3.5, 0.55, 10s},
                    UnavailableCase{"InternalErrorWithoutRetryAfter", 500, "", 0, 0},
                    UnavailableCase{"BadGateway", 502, "", 0, 0}),
    [](const auto& info) { return info.param.name; });

// The token is percent-encoded in the query: the peer decodes it as servers do.
TEST(FeedSession, ATokenWithReservedCharactersReachesTheServerIntact) {
    // Each reserved character would break the query if sent as it is: & and = separate fields, #
    // ends the query, + reads as a space. The "%2F" already looks encoded, so its percent sign has
    // to become %25, or the server would decode it to a slash.
    const std::string token = "a&b#c+d e=f%2F";
    FeedPeer peer({"--project", "7", "--token", token});
    LogCapture logs(test::AGENT_LOGGERS);
    // Set up before the agent starts, because the request line checked below is traced during the
    // handshake.
    test::StderrCapture err;
    AgentRun agent(feed_params(local(peer.port()), token));

    const auto open = peer.wait_for("OPEN ");
    // If the peer never opened, the last event it reported is shown as a hint, with a guard for a
    // peer that reported nothing.
    ASSERT_TRUE(open) << (peer.events().empty() ? "" : peer.events().back());
    // The space is sent as + and the real plus as %2b, so the server can tell the two apart.
    EXPECT_EQ(*open, "OPEN /ws/1/updates/7?token=a%26b%23c%2bd+e%3df%252F");
    ASSERT_TRUE(test::eventually_logged(logs, "Websocket opened to server"));
    EXPECT_LT(agent.stop_and_time(), STOP_LIMIT);

    // Read after the agent has stopped, so the trace covers the whole session.
    const std::string trace = err.text();
    EXPECT_NE(trace.find("GET /ws/1/updates/7?token=*** HTTP/1.1"), std::string::npos) << trace;
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find("token="), std::string::npos) << line;
    }
    // The token is looked for as given and as sent. The third form is only its beginning, so a
    // token masked in part would be noticed as well.
    for (const std::string& form : {token, std::string("a%26b%23c%2bd+e%3df%252F"), std::string("a&b")}) {
        EXPECT_EQ(trace.find(form), std::string::npos) << form;
    }
}

// `error` is the part of the message that names the reason. The host must reach the peer in both
// cases, so that the certificate check and not the connection is what fails.
struct TlsCase {
    std::string name;
    bool trusted_certificate;
    std::string host;  // resolves to 127.0.0.1
    std::string error;
};

class TlsFailure : public testing::TestWithParam<TlsCase> {};

// A failed certificate check counts as a network fault, not as a fatal error: the agent goes on
// retrying until it is stopped.
TEST_P(TlsFailure, IsLoggedAndRetried) {
    const auto& c = GetParam();
    FeedPeer peer({}, c.trusted_certificate);
    LogCapture logs(test::AGENT_LOGGERS);
    AgentRun agent(feed_params(c.host + ":" + std::to_string(peer.port())));

    ASSERT_TRUE(test::eventually_logged(logs, "An error has occurred. Reconnecting..."));
    EXPECT_LT(agent.stop_and_time(), STOP_LIMIT);
    const auto entries = logs.entries();
    ASSERT_GE(entries.size(), 3u);
    // Entries 0 and 1 are the construction and start lines, so the first failure is the third
    // entry.
    EXPECT_EQ(entries[2].rfind("ERROR | websocket.WebSocketSSLException: ssl handshake: ", 0), 0u)
        << entries[2];
    EXPECT_NE(entries[2].find(c.error), std::string::npos) << entries[2];
    EXPECT_EQ(entries[3], "ERROR | An error has occurred. Reconnecting...");
    // The peer must not have seen a request, since its URL carries the token. The agent has
    // stopped by now, so a short wait is enough.
    EXPECT_FALSE(peer.wait_for("OPEN", 100ms));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsFailure,
    testing::Values(TlsCase{"UntrustedCertificate", false, "localhost", "certificate verify failed"},
                    // The IPv4-mapped form of 127.0.0.1 reaches the peer, but is
                    // not an address the certificate holds.
                    TlsCase{"AddressMismatch", true, "[::ffff:127.0.0.1]", "IP address mismatch"}),
    [](const auto& info) { return info.param.name; });

// Every drop follows a successful opening, and each has to earn an immediate retry again. Were the
// retries counted across sessions, the second drop would run into the 30 s wait.
TEST(FeedSession, ADroppedConnectionIsReopenedAtOnceAndReadingGoesOn) {
    FeedPeer peer;
    LogCapture logs(test::AGENT_LOGGERS);
    SessionTimings timings;
    timings.backoff_first = 30s;  // a wait would show as a hang
    AgentRun agent(feed_params(local(peer.port())), timings);

    for (std::size_t round = 1; round <= 3; ++round) {
        // The count asks for the round's own opening: without it the line of an earlier session
        // would satisfy the wait and the drop could come too early.
        ASSERT_TRUE(test::eventually_logged(logs, "Websocket opened", 20s, round)) << round;
        peer.drop();
    }
    ASSERT_TRUE(test::eventually_logged(logs, "Websocket opened", 20s, 4));
    // A notification of another type is answered with one log line, which shows that the fourth
    // session reads messages without a test having to be run.
    auto other = test::notification();
    other["automation"]["type"] = "selenium";
    peer.send(other);
    ASSERT_TRUE(test::eventually_logged(logs, "Got test which is not an Orvane test"));
    EXPECT_LT(agent.stop_and_time(), STOP_LIMIT);

    const auto entries = logs.entries();
    EXPECT_TRUE(logged_waits(entries).empty());
    const std::string lost =
        "ERROR | websocket.WebSocketConnectionClosedException: Connection to remote host was lost.";
    std::vector<std::string> expected;
    for (int round = 0; round < 3; ++round) {
        expected.push_back("INFO | Websocket opened to server wss://" + local(peer.port()) + "/ws/1/updates/7");
        expected.push_back("INFO | Websocket connection closed");
        expected.push_back("ERROR | An error has occurred. Reconnecting...");
    }
    expected.push_back("INFO | Got test which is not an Orvane test");
    EXPECT_TRUE(in_order(entries, expected));
    // Counted by its beginning, so text may follow the sentence. One such line belongs to each of
    // the three drops.
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [&](const std::string& e) { return e.rfind(lost, 0) == 0; }),
              3);
}

// A close frame that reports the service's own failure or restart does not end
// the feed: the session reconnects. Any other close ends it.
TEST(FeedSession, ACloseForAServiceFaultReconnectsAndAnyOtherCloseEndsTheFeed) {
    // These codes stand for an internal error, a restart and a request to try again later. Each
    // gets its own peer and agent, so that the opening counts start afresh.
    for (const int code : {1011, 1012, 1013}) {
        FeedPeer peer;
        LogCapture logs(test::AGENT_LOGGERS);
        AgentRun agent(feed_params(local(peer.port())));
        ASSERT_TRUE(test::eventually_logged(logs, "Websocket opened", 20s, 1)) << code;
        peer.close(code);
        ASSERT_TRUE(test::eventually_logged(logs, "Websocket opened", 20s, 2)) << code;
        const auto entries = logs.entries();
        EXPECT_TRUE(in_order(entries, {"ERROR | websocket.WebSocketConnectionClosedException: The service "
                                       "closed the connection with code=" + std::to_string(code),
                                       "ERROR | An error has occurred. Reconnecting..."}))
            << code;
        // The entries were copied before the second close, so an "Interrupted" line among them
        // would mean that the first close had ended the feed.
        EXPECT_EQ(std::count(entries.begin(), entries.end(), "INFO | Interrupted..."), 0) << code;
        // Without a code the close is a clean one, which ends the agent without a stop request.
        peer.close();
        ASSERT_TRUE(agent.wait()) << code;
        EXPECT_EQ(agent.result(), 0) << code;
    }
    // A normal close, a server going away, a policy violation and a code from the private range:
    // in each case the agent has to return by itself.
    for (const int code : {1000, 1001, 1008, 4000}) {
        FeedPeer peer;
        LogCapture logs(test::AGENT_LOGGERS);
        AgentRun agent(feed_params(local(peer.port())));
        ASSERT_TRUE(test::eventually_logged(logs, "Websocket opened", 20s, 1)) << code;
        peer.close(code);
        ASSERT_TRUE(agent.wait()) << code;
        EXPECT_EQ(agent.result(), 0) << code;
        EXPECT_TRUE(test::eventually_logged(logs, "Interrupted...")) << code;
    }
}

TEST(FeedSession, ASilentServerIsDetectedByPingsAndTheSessionReopened) {
    FeedPeer peer;
    LogCapture logs(test::AGENT_LOGGERS);
    SessionTimings timings;
    // With pings 200 ms apart, the first and the ninth are 1600 ms apart, just past the idle time
    // of 1500 ms. Lowering the number of pings or raising the idle time would make the first half
    // of the test prove nothing.
    timings.ping_interval = 200ms;
    timings.idle_timeout = 1500ms;
    AgentRun agent(feed_params(local(peer.port())), timings);

    ASSERT_TRUE(peer.wait_for("OPEN "));
    // Answered pings keep the session open past the idle time: eight more
    // pings 200 ms apart.
    for (int ping = 0; ping <= 8; ++ping) {
        ASSERT_TRUE(peer.wait_for("PING 0")) << ping;
    }
    EXPECT_FALSE(logs.contains("An error has occurred"));

    // From here on the idle time runs out. Its 1500 ms appear as "1.5 seconds" in the error, and
    // the second opening shows that the session recovered.
    peer.silent();
    ASSERT_TRUE(test::eventually_logged(logs, "Websocket opened to server", 10s, 2));
    EXPECT_LT(agent.stop_and_time(), STOP_LIMIT);
    EXPECT_TRUE(in_order(logs.entries(),
                         {"ERROR | websocket.WebSocketTimeoutException: No frame or pong from the "
                          "server for 1.5 seconds",
                          "INFO | Websocket connection closed",
                          "ERROR | An error has occurred. Reconnecting...",
                          "INFO | Websocket opened to server wss://" + local(peer.port()) +
                              "/ws/1/updates/7"}));
}

// An error thrown while a message is handled must cost that message only, not the connection.
TEST(FeedSession, AFailureLeavingTheHandlerIsLoggedAndLaterMessagesAreStillRead) {
    FeedPeer peer;
    LogCapture logs(test::AGENT_LOGGERS);
    test::StderrCapture err;
    AgentRun agent(feed_params(local(peer.port())));
    ASSERT_TRUE(peer.wait_for("OPEN "));

    // Valid JSON, but an array where the handler reads keys from a mapping. The notification sent
    // after it is read on the same connection, as the missing "Reconnecting" line shows.
    peer.send(std::string("[1, 2]"));
    auto other = test::notification();
    other["automation"]["type"] = "selenium";
    peer.send(other);
    ASSERT_TRUE(test::eventually_logged(logs, "Got test which is not an Orvane test"));
    EXPECT_LT(agent.stop_and_time(), STOP_LIMIT);

    const std::string failure =
        "ERROR | std::invalid_argument: Expected a mapping to read 'entity_url' from, got array";
    EXPECT_TRUE(in_order(logs.entries(), {failure, "INFO | Got test which is not an Orvane test",
                                          "INFO | Interrupted..."}));
    EXPECT_FALSE(logs.contains("Reconnecting"));
    // The failure goes to standard error too, besides the log.
    EXPECT_NE(err.text().find("std::invalid_argument: Expected a mapping"), std::string::npos);
}

// A stop request ends the session at once from each of its waits.
struct StopCase {
    std::string name;
    // A function rather than a text, because the ports exist only once the test has created its
    // peer and its black hole.
    std::function<std::string(FeedPeer&, BlackHole&)> host;
    std::string reached;  // a log line showing the wait was reached
    SessionTimings timings;
};

class StopDuringWait : public testing::TestWithParam<StopCase> {};

// The peer and the black hole are both created for each case, though at most one is used. They are
// declared before the agent and so outlive it.
TEST_P(StopDuringWait, EndsTheAgentWithinTwoSeconds) {
    const auto& c = GetParam();
    FeedPeer peer;
    BlackHole hole;
    LogCapture logs(test::AGENT_LOGGERS);
    // Clears what an earlier test left on the board, and the listener is attached before the agent
    // starts, so that the beats counted are this agent's.
    status::status_board().reset();
    test::StatusListener board(status::status_board());
    // A copy, since the case is const. The short heartbeat makes two beats arrive within about 100
    // ms instead of holding up the test.
    auto timings = c.timings;
    timings.heartbeat_interval = 50ms;
    AgentRun agent(feed_params(c.host(peer, hole)), timings);
    ASSERT_TRUE(test::eventually_logged(logs, c.reached));
    // The session loop beats from inside its waits: two beats after the line
    // show that it waits.
    ASSERT_TRUE(board.wait_for_beats(board.beats(), 2));

    EXPECT_LT(agent.stop_and_time(), STOP_LIMIT);
    EXPECT_EQ(agent.result(), 0);
    const auto entries = logs.entries();
    ASSERT_GE(entries.size(), 3u);
    // Just the last three lines are compared, as what precedes them depends on the wait. The size
    // check above keeps `end() - 3` within the list.
    EXPECT_EQ(std::vector<std::string>(entries.end() - 3, entries.end()),
              (std::vector<std::string>{"INFO | Interrupted...", "INFO | Stopping websocket server...",
                                        "INFO | Closing of websocket connection requested"}));
}

// Far longer than the stop may take, so the test passes only if the stop breaks into the wait.
SessionTimings long_backoff() {
    SessionTimings t;
    t.backoff_first = 60s;
    return t;
}

// The cases stop the agent in an unanswered TLS handshake, on an open but quiet feed, and between
// two attempts. The last needs a second refusal first, because the first retry comes without a
// wait.
INSTANTIATE_TEST_SUITE_P(
    Cases, StopDuringWait,
    testing::Values(
        StopCase{"Connecting", [](FeedPeer&, BlackHole& hole) { return local(hole.port()); },
                 "Starting websocket server...", {}},
        StopCase{"WaitingOnTheFeed", [](FeedPeer& peer, BlackHole&) { return local(peer.port()); },
                 "Websocket opened to server", {}},
        StopCase{"WaitingToReconnect", [](FeedPeer&, BlackHole&) { return local(closed_port()); },
                 "Waiting ", long_backoff()}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvane::wss_interface
