/*
 * Builds the complete setting for an end-to-end agent test: scripted feed, Kestrun and REST peers,
 * a log capture, a status listener and the agent connected to them. Tests then act through the
 * feed and read the effects from the peers' event streams or the log. The helpers that read peer
 * events use them up, so the order in which a test calls them matters.
 */
#include "agent_rig.h"

#include <algorithm>

namespace orvane::test {
namespace {

status::StatusBoard& fresh_status_board() {
    status::status_board().reset();
    return status::status_board();
}

std::string api_url_of(const JsonPeer& rest) {
    return "http://127.0.0.1:" + std::to_string(rest.port()) + "/api/v2/";
}

}  // namespace

// Members are initialised in the order of their declaration, not of this list. The options come
// first because the peers read them, and the agent comes last because it needs the peers' ports.
// Destruction runs in reverse, so the agent ends while its peers still exist.
AgentRig::AgentRig(RigOptions options)
    : options_(std::move(options)),
      feed(options_.feed_args),
      kestrun("kestrun_peer.py", options_.kestrun_args),
      rest("rest_peer.py", options_.rest_args),
      logs(AGENT_LOGGERS),
      board(fresh_status_board()),
      err(options_.capture_stderr ? std::optional<StderrCapture>(std::in_place) : std::optional<StderrCapture>()),
      agent(agent_params(feed.port(), api_url_of(rest), kestrun.port(), options_.token), options_.timings) {}

bool AgentRig::opened(std::size_t count) const {
    return eventually_logged(logs, "Websocket opened to server", 20s, count);
}

std::string AgentRig::api_url() const {
    return api_url_of(rest);
}

std::string AgentRig::feed_url() const {
    return "wss://localhost:" + std::to_string(feed.port()) + "/ws/1/updates/7";
}

std::optional<nlohmann::json> AgentRig::next_upload(std::chrono::milliseconds timeout) {
    return rest.wait_for([](const nlohmann::json& e) { return e["method"] == "POST"; }, timeout);
}

// Stops at the first upload that times out, so a missing one costs a single timeout and not one
// for each remaining upload.
std::vector<int> AgentRig::uploaded_instances(int count) {
    std::vector<int> uploaded;
    for (int i = 0; i < count; ++i) {
        const auto upload = next_upload();
        if (!upload) {
            break;
        }
        uploaded.push_back((*upload)["body"]["data"]["attributes"]["instance-id"].get<int>());
    }
    return uploaded;
}

bool AgentRig::script_started() {
    return kestrun.wait_for([](const nlohmann::json& e) { return e["call"] == "run"; }).has_value();
}

std::vector<std::string> AgentRig::kestrun_calls() {
    std::vector<std::string> calls;
    while (auto call = kestrun.next(300ms)) {
        calls.push_back((*call)["call"].get<std::string>());
    }
    return calls;
}

// Calls other than "run" are read and dropped, so a later kestrun_calls() does not report them.
// Each call received starts a new 300 ms wait.
std::vector<std::string> AgentRig::script_runs() {
    std::vector<std::string> runs;
    while (auto call = kestrun.next(300ms)) {
        if ((*call)["call"] == "run") {
            runs.push_back((*call)["params"][0].get<std::string>());
        }
    }
    return runs;
}

std::size_t AgentRig::count_lines(const std::string& text) const {
    const auto lines = logs.lines();
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

}  // namespace orvane::test
