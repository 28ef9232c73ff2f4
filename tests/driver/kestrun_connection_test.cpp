// Sessions one after another with the same Kestrun server (Python's
// xmlrpc.server): the connection of one session is kept for the next, so a
// server that keeps connections open is reached over one connection, while a
// server that closes after each answer, or restarts between sessions, is
// reached anew without any session noticing.
#include "orvane/kestrun.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "peer_process.h"
#include "test_ca.h"

namespace orvane::kestrun {
namespace {

using nlohmann::json;

const std::string REFUSED_REASON =
    "Connection refused by Kestrun (check if Kestrun has started and is on the port specified)";

struct Transport {
    const char* name;
    bool keep_alive;  // the server speaks HTTP/1.1 and keeps connections open
    bool tls;
};

// The case's name where the test's listing shows its parameter, so that the
// listing is the same from run to run.
void PrintTo(const Transport& transport, std::ostream* out) { *out << transport.name; }

class KestrunConnections : public testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        if (GetParam().tls) {
            ca_.emplace();
            trust_.emplace(ca_->ca_cert());
        }
    }

    // A peer on `port` (0: a free one) speaking the case's transport.
    std::unique_ptr<test::PeerProcess> start_peer(int port = 0) {
        std::vector<std::string> args = {"--port", std::to_string(port)};
        if (GetParam().keep_alive) {
            args.emplace_back("--keep-alive");
        }
        if (ca_) {
            args.insert(args.end(), {"--cert", ca_->server_cert(), "--key", ca_->server_key()});
        }
        return std::make_unique<test::PeerProcess>(test::python_peer("kestrun_peer.py", args));
    }

    // One whole session with the peer, checked call by call; returns the
    // client ports its four calls came from.
    std::vector<int> run_session(test::PeerProcess& peer, const std::string& suite) {
        auto client = std::make_unique<Kestrun>("localhost", std::to_string(peer.port()), GetParam().tls);
        EXPECT_TRUE(client->connect_to_server(suite).success);
        EXPECT_TRUE(client->connect_to_sut("SUT 1"));
        EXPECT_EQ(client->execute_script("Scripts/Login").status, RunStatus::passed);
        testing::internal::CaptureStderr();
        client.reset();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the session did not end cleanly";

        std::vector<int> ports;
        std::vector<std::string> calls;
        for (int i = 0; i < 4; ++i) {
            const auto line = peer.read_line();
            if (!line) {
                ADD_FAILURE() << "call " << i + 1 << " of the session never reached the server";
                break;
            }
            const json received = json::parse(*line);
            calls.push_back(received.value("call", ""));
            ports.push_back(received.value("client_port", 0));
            if (calls.size() == 1) {
                EXPECT_EQ(received["params"], json::array({suite}));
            }
        }
        EXPECT_EQ(calls, (std::vector<std::string>{"startsession", "connect", "run", "endsession"}));
        return ports;
    }

private:
    std::optional<test::TestCa> ca_;
    std::optional<test::ScopedCertFile> trust_;
};

TEST_P(KestrunConnections, SessionsInARowShareAConnectionWhereTheServerKeepsIt) {
    auto peer = start_peer();
    const auto first = run_session(*peer, "suite 1");
    const auto second = run_session(*peer, "suite 2");
    std::set<int> ports(first.begin(), first.end());
    ports.insert(second.begin(), second.end());
    if (GetParam().keep_alive) {
        EXPECT_EQ(ports.size(), 1u) << "a session connected anew to a server that kept the connection";
    } else {
        EXPECT_EQ(ports.size(), 8u) << "each answer closed its connection";
    }
}

TEST_P(KestrunConnections, AServerRestartBetweenSessionsIsNotNoticed) {
    auto peer = start_peer();
    const int port = peer->port();
    run_session(*peer, "suite 1");

    // The kept connection now leads to a server that has gone.
    peer->stop();
    peer = start_peer(port);
    run_session(*peer, "suite 2");

    // And once no server listens, the session start tells a refused connection
    // as such, and the release passes over it in silence.
    peer->stop();
    peer.reset();
    test::LogCapture logs({"kestrun"});
    auto client = std::make_unique<Kestrun>("localhost", std::to_string(port), GetParam().tls);
    const auto reply = client->connect_to_server("suite 3");
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(reply.reason, REFUSED_REASON);
    testing::internal::CaptureStderr();
    client.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Transports, KestrunConnections,
                         testing::Values(Transport{"Http10", false, false},
                                         Transport{"Http11KeepAlive", true, false},
                                         Transport{"HttpsKeepAlive", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::kestrun
