#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane {

// How a run ended.
enum class RunStatus { passed, failed, not_applicable, not_run };

// The status as log lines and the status line write it: "PASSED", "FAILED",
// "N/A" or "NOT RUN".
constexpr std::string_view to_text(RunStatus status) {
    switch (status) {
    case RunStatus::passed:
        return "PASSED";
    case RunStatus::failed:
        return "FAILED";
    case RunStatus::not_applicable:
        return "N/A";
    case RunStatus::not_run:
        return "NOT RUN";
    }
    return "N/A";
}

inline std::ostream& operator<<(std::ostream& out, RunStatus status) {
    return out << to_text(status);
}

// The result of handling one notification, handed to the run upload.
struct RunOutcome {
    RunStatus status = RunStatus::not_run;
    std::string output;
    std::optional<std::string> folder_path;  // only when the script really ran
    // The run's duration as the Kestrun server sent it: an XML-RPC int or
    // double stays a JSON number, a string stays a JSON string.
    std::optional<nlohmann::json> duration;
};

}  // namespace orvane
