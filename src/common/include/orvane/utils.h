#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

// Module `utils`: the small helpers that the agent, the driver client and the
// REST client share.
namespace orvane::utils {

// The module's logger ("utils"), created on first use.
spdlog::logger& logger();

// "Success" -> "PASSED", "Failure" -> "FAILED", anything else -> "N/A"
// (exact, case-sensitive).
std::string parse_status_str(std::string_view status);

// The feed URL: "wss://" + the network location of `host` + "/ws/1/updates/"
// + project_id + "?token=" + token, built with libcurl's URL API: project_id
// and token are percent-encoded (a blank in the token as "+"), so that a
// token holding "&", "#" or "+" reaches the server as it is.
std::string add_auth_to_URL(std::string_view host, std::string_view project_id,
                            std::string_view token);

// Names of the entries directly inside `path` that are not directories
// (links that do not lead to a directory included), in the order the file
// system lists them. Never fails: an empty list when the path is missing, not
// a directory, empty, or cannot be listed.
std::vector<std::string> files_in_dir(const std::string& path) noexcept;

// `bytes` in base64 (standard alphabet, "=" padding, no line breaks).
std::string b64_encode(std::string_view bytes);

// The whole file's content in base64 (standard alphabet, "=" padding, no line
// breaks). Throws std::system_error when the file cannot be read.
std::string b64_encoded_file(const std::string& path);

// Appends the base64 of the file's content to `out` without an intermediate
// copy of the file. Throws std::system_error when the file cannot be read;
// `out` is then restored to its size before the call.
void append_b64_encoded_file(const std::string& path, std::string& out);

// Seconds as "HH:MM:SS": whole hours, whole minutes of the remainder, the
// seconds rounded half to even; each at least two digits.
std::string parse_duration_time(double seconds);

}  // namespace orvane::utils
