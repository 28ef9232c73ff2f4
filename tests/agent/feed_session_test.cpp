// The feed session's limit on message size, against a real TLS WebSocket
// server (tests/peers/feed_peer.py, python3-websockets).
#include "feed_session.h"

#include <gtest/gtest.h>

#include "agent_test_support.h"

namespace orvane::wss_interface {
namespace {

using namespace std::chrono_literals;
using test::AgentRun;
using test::FeedPeer;
using test::in_order;
using test::LogCapture;

// Error lines name the feed's errors by kind, as they always have.
TEST(FeedError, IsNamedByItsCauseInErrorLines) {
    using Cause = FeedError::Cause;
    const std::pair<Cause, const char*> cases[] = {
        {Cause::url, "websocket.WebSocketUrlException"},
        {Cause::address, "websocket.WebSocketAddressException"},
        {Cause::network, "websocket.WebSocketNetworkException"},
        {Cause::tls, "websocket.WebSocketSSLException"},
        {Cause::lost, "websocket.WebSocketConnectionClosedException"},
        {Cause::timeout, "websocket.WebSocketTimeoutException"},
        {Cause::protocol, "websocket.WebSocketProtocolException"},
        {Cause::other, "websocket.WebSocketException"},
    };
    for (const auto& [cause, name] : cases) {
        EXPECT_EQ(qualified_type_name(FeedError(cause, "x")), name);
    }
    const FeedError refused(503, "Handshake status 503 Service Unavailable", std::chrono::seconds(5));
    EXPECT_EQ(qualified_type_name(refused), "websocket.WebSocketBadStatusException");
    EXPECT_TRUE(refused.unavailable());
    EXPECT_FALSE(FeedError(404, "Handshake status 404 Not Found").unavailable());
}

// A notification for another test type, padded to exactly `size` bytes.
std::string other_test_notification(std::size_t size) {
    auto message = test::notification();
    message["automation"]["type"] = "selenium";
    message["padding"] = "";
    const std::size_t bare = message.dump().size();
    message["padding"] = std::string(size > bare ? size - bare : 0, 'x');
    return message.dump();
}

// A message over the limit is dropped on its own: the connection stays open and
// the messages around it are handled.
TEST(FeedMessageLimit, AMessageOverTheLimitIsRefusedAndTheFeedReadOn) {
    FeedPeer peer;
    LogCapture logs(test::AGENT_LOGGERS);
    test::StderrCapture err;  // the trace shows the large message
    auto params = test::agent_params(peer.port(), "http://127.0.0.1:9/api/v2", 9);
    AgentRun agent(params);
    ASSERT_TRUE(peer.wait_for("OPEN "));

    const std::string at_limit = other_test_notification(MESSAGE_LIMIT);
    ASSERT_EQ(at_limit.size(), MESSAGE_LIMIT);
    peer.send(at_limit);
    ASSERT_TRUE(test::eventually_logged(logs, "Got test which is not an Orvane test", 30s, 1));
    peer.send(std::string(MESSAGE_LIMIT + 1, 'y'));
    ASSERT_TRUE(test::eventually_logged(logs, "was refused", 30s, 1));
    peer.send(other_test_notification(200));
    ASSERT_TRUE(test::eventually_logged(logs, "Got test which is not an Orvane test", 30s, 2));
    EXPECT_LT(agent.stop_and_time(), 2s);

    const auto entries = logs.entries();
    const std::string refused = "ERROR | A feed message of 16777217 bytes was refused: the limit is "
                                "16777216 bytes. It is dropped and the feed is read on";
    EXPECT_TRUE(in_order(entries, {"INFO | Got test which is not an Orvane test", refused,
                                   "INFO | Got test which is not an Orvane test", "INFO | Interrupted..."}));
    EXPECT_EQ(std::count(entries.begin(), entries.end(), refused), 1);
    EXPECT_FALSE(logs.contains("Reconnecting"));
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const std::string& e) { return e.find("Websocket opened") != std::string::npos; }),
              1);
    EXPECT_FALSE(peer.wait_for("CLOSED 1009", 100ms));
}

}  // namespace
}  // namespace orvane::wss_interface
