#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_test_support.h"
#include "status_listener.h"

namespace orvane::test {

// What an AgentRig starts with: the peers' arguments, the token and the
// agent's session timings.
struct RigOptions {
    std::vector<std::string> feed_args{};
    std::vector<std::string> kestrun_args{};
    std::vector<std::string> rest_args{};
    std::string token = "tok-123";
    wss_interface::SessionTimings timings = test_timings();
    // Standard error is captured from just before the agent starts.
    bool capture_stderr = false;
};

// The agent entry end to end: a feed, a Kestrun and a REST peer, the agent's
// log lines and what the program's status board hears (the board is reset
// first), and the agent running against the peers, in that order. The
// members are public: the tests drive the peers and read what came back.
class AgentRig {
public:
    explicit AgentRig(RigOptions options = {});

    // Waits until "Websocket opened to server" was logged `count` times.
    [[nodiscard]] bool opened(std::size_t count = 1) const;

    std::string api_url() const;
    // The feed URL as the agent's log lines write it (without the token).
    std::string feed_url() const;

    // The next upload the REST peer received.
    std::optional<nlohmann::json> next_upload(std::chrono::milliseconds timeout = 30s);
    // The instance IDs of the next `count` uploads (fewer if they do not come).
    std::vector<int> uploaded_instances(int count);
    // Waits until the Kestrun peer receives a script run.
    [[nodiscard]] bool script_started();
    // The names of the calls the Kestrun peer receives until it is quiet for 300 ms.
    std::vector<std::string> kestrun_calls();
    // The "run" calls the Kestrun peer receives until it is quiet, as their script names.
    std::vector<std::string> script_runs();
    // How many log lines contain `text`.
    std::size_t count_lines(const std::string& text) const;

private:
    RigOptions options_;

public:
    FeedPeer feed;
    JsonPeer kestrun;
    JsonPeer rest;
    LogCapture logs;
    StatusListener board;
    std::optional<StderrCapture> err;
    AgentRun agent;
};

}  // namespace orvane::test
