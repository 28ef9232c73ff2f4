#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "orvane/parameter_set.h"
#include "orvane/wss_interface.h"
#include "peer_process.h"

namespace orvane::test {

using namespace std::chrono_literals;

// The certificate files of a test CA shared by all agent tests of one build
// (made once, renewed after a day), so that each test process does not pay
// for fresh RSA keys.
struct CaFiles {
    std::string ca_cert;
    std::string server_cert;
    std::string server_key;
    std::string untrusted_cert;
    std::string untrusted_key;
};
const CaFiles& shared_ca();

// Routes every log line to LogCapture only, sets SSL_CERT_FILE to the shared
// CA and ORVANE_STATE_DIR to private_state_dir().
void quiet_logs_and_trust_test_ca();

// A state folder of this test process (removed when it ends), so that no
// test touches the user's outbox; the agent's outbox is its "outbox".
const std::filesystem::path& private_state_dir();

// tests/peers/feed_peer.py with its control port. It pings its clients as
// the websockets library does unless `args` shorten its --ping-interval and
// --ping-timeout.
class FeedPeer {
public:
    explicit FeedPeer(std::vector<std::string> args = {}, bool trusted = true);
    ~FeedPeer();

    int port() const { return process_.port(); }

    // Control commands; each returns once the peer has carried it out.
    void send(const std::string& text);
    void send(const nlohmann::json& message) { send(message.dump()); }
    void close(int code = 1000);
    void drop();
    void silent();
    // Refuses later handshakes with `status` (0: accepts them again), with a
    // Retry-After header when `retry_after` is not empty.
    void refuse(int status, const std::string& retry_after = {});

    // Reads events until one starts with `prefix`; returns it, or nullopt on timeout.
    std::optional<std::string> wait_for(const std::string& prefix,
                                        std::chrono::milliseconds timeout = 20s);
    // Every event read so far.
    const std::vector<std::string>& events() const { return events_; }

private:
    std::string command(const nlohmann::json& command);

    PeerProcess process_;
    int control_fd_ = -1;
    std::vector<std::string> events_;
};

// Another peer (REST, Kestrun) whose event lines are JSON.
class JsonPeer {
public:
    JsonPeer(const std::string& script, std::vector<std::string> args);
    int port() const { return process_.port(); }
    // The next JSON event, or nullopt on timeout.
    std::optional<nlohmann::json> next(std::chrono::milliseconds timeout = 20s);
    // Reads events until one satisfies `match`.
    template <class Match>
    std::optional<nlohmann::json> wait_for(Match match, std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto event = next(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (event && match(*event)) {
                return event;
            }
        }
        return std::nullopt;
    }

private:
    PeerProcess process_;
};

// The agent's parameters for local peers: wss_host "localhost:<feed_port>",
// projectId 7, email "me@example.org", machine "test-pc", kestrunIP
// 127.0.0.1, ssl false.
ParameterSet agent_params(int feed_port, const std::string& api_url, int kestrun_port,
                          const std::string& token = "tok-123");

// An edit of the parameters that removes the one named `removed`.
std::function<void(ParameterSet&)> without(const std::string& removed);

// A test-started notification for an Orvane test on "test-pc".
nlohmann::json notification(int instance_id = 42, const std::string& script = "Scripts/Login");

// The longest a stop of the agent may take: 2 s, and three times that in
// the sanitizer build, whose programs run several times slower.
#ifdef ORVANE_SANITIZED
inline constexpr std::chrono::milliseconds STOP_LIMIT = 6s;
#else
inline constexpr std::chrono::milliseconds STOP_LIMIT = 2s;
#endif

// Session timings for tests: production values unless changed.
wss_interface::SessionTimings test_timings();

// Runs the agent entry main on its own thread.
class AgentRun {
public:
    explicit AgentRun(ParameterSet params, wss_interface::SessionTimings timings = test_timings());
    ~AgentRun();

    // Waits for main to end; true when it did within `timeout`.
    bool wait(std::chrono::milliseconds timeout = 30s);
    void stop() { thread_.request_stop(); }
    // Requests a stop and returns how long main took to end after it (or a
    // large value when it did not end within 10 s).
    std::chrono::milliseconds stop_and_time();

    bool finished() const;
    std::optional<int> result() const;       // main's return value
    std::optional<int> exit_status() const;  // the status of an ExitRequest
    std::string failure() const;             // text of an exception that left main

private:
    struct State;
    std::shared_ptr<State> state_;
    std::jthread thread_;
};

// Standard error redirected into a file while it lives.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    std::string text() const;

private:
    int saved_fd_ = -1;
    std::string path_;
};

// All loggers of the agent.
inline std::initializer_list<std::string> AGENT_LOGGERS = {"main", "wss_interface", "kestrun",
                                                          "pt_api"};

// Whether `entries` holds `expected` in this order (others may come between).
::testing::AssertionResult in_order(const std::vector<std::string>& entries,
                                    const std::vector<std::string>& expected);

// Asks `done` every 10 ms until it holds or `timeout` has passed; its last answer.
template <class Done>
bool poll_until(Done done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// Waits until the capture holds `count` lines containing `text`.
bool eventually_logged(const LogCapture& logs, const std::string& text,
                       std::chrono::milliseconds timeout = 20s, std::size_t count = 1);

}  // namespace orvane::test
