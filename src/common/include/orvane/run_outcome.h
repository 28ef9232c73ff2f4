#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvane {

// The result of handling one notification, handed to the run upload.
struct RunOutcome {
    std::string status;                      // "PASSED", "FAILED", "N/A" or "NOT RUN"
    std::string output;
    std::optional<std::string> folder_path;  // only when the script really ran
    // The run's duration as the Kestrun server sent it: an XML-RPC int or
    // double stays a JSON number, a string stays a JSON string.
    std::optional<nlohmann::json> duration;
};

}  // namespace orvane
