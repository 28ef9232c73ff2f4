#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/run_outcome.h"

// The body of a run upload, built straight into one text.
namespace orvane::pt_api::detail {

struct Payload {
    std::string body;
    // Where each attachment's content_encoded text lies in `body`: (offset, length).
    std::vector<std::pair<std::size_t, std::size_t>> contents;

    // The body with every attachment content cut to its first 64 characters
    // followed by "...({N} characters)".
    std::string for_log() const;
};

// The first `count` code points of `text` as valid UTF-8: every byte that is
// not part of a well-formed sequence counts as one character and becomes
// U+FFFD.
std::string first_code_points(std::string_view text, std::size_t count);

// The run-duration of a run: a number of seconds as "HH:MM:SS"
// (utils::parse_duration_time), a text unchanged, "00:00:00" without a
// duration. Any other value (negative or not finite, a boolean, a struct, ...)
// is logged at INFO and gives "00:00:00".
std::string run_duration(const std::optional<nlohmann::json>& duration);

// Appends the base64 of the file's content to `out` without an intermediate
// copy of the file. Throws std::system_error when the file cannot be read;
// `out` is then restored to its size before the call.
void append_b64_encoded_file(const std::string& path, std::string& out);

// Builds the upload body of instance `run_id`, attaching `names` (read from
// folder/name, in this order). Throws std::system_error when a file cannot be
// read.
Payload build_run_body(std::int64_t run_id, const RunOutcome& outcome, const std::string& folder,
                       const std::vector<std::string>& names);

}  // namespace orvane::pt_api::detail
