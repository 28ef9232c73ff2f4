#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "body_sink.h"
#include "orvane/run_outcome.h"

// The body of a run upload, built into a text in memory or into a file.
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

// Writes the base64 of the file's content to `sink`, a piece at a time.
// Throws std::system_error when the file cannot be read.
void write_b64_encoded_file(const std::string& path, BodySink& sink);

// Appends the base64 of the file's content to `out` without an intermediate
// copy of the file. Throws std::system_error when the file cannot be read;
// `out` is then restored to its size before the call.
void append_b64_encoded_file(const std::string& path, std::string& out);

// The attachments of a run: the names listed in outcome.folder_path that do
// not begin with "."; none without a folder.
std::vector<std::string> attachment_names(const RunOutcome& outcome);

// Writes the upload body of instance `run_id` to `sink`, attaching `names`
// (read from folder/name, in this order). Returns where each attachment's
// content_encoded text lies in what was written: (offset, length). Throws
// std::system_error when a file cannot be read.
std::vector<std::pair<std::size_t, std::size_t>> write_run_body(
    std::int64_t run_id, const RunOutcome& outcome, const std::string& folder,
    const std::vector<std::string>& names, BodySink& sink);

// The same body as one text.
Payload build_run_body(std::int64_t run_id, const RunOutcome& outcome, const std::string& folder,
                       const std::vector<std::string>& names);

// Logs what a built body holds: each attachable name of the folder listed
// again (DEBUG, one per line), then "Number of attachments = {count}" (INFO).
void log_attachments(const RunOutcome& outcome, std::size_t count);

}  // namespace orvane::pt_api::detail
