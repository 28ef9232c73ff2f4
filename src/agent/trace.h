#pragma once

#include <string>
#include <string_view>


namespace orvane::wss_interface {

// Writes whole lines to standard error, the secrets masked as in every log
// sink (orvane/secrets.h); lines from different threads do not mix.
void write_trace(std::string_view lines);
// Writes `line` as one trace line: masked first, then escaped by one_line.
void write_trace_line(std::string_view line);

// The text with line breaks and other control characters escaped, so that a
// frame's payload stays on one trace line.
std::string one_line(std::string_view text);
// The same for a text the caller gives up: returned as it is when nothing in
// it needs an escape.
std::string one_line(std::string&& text);
inline std::string one_line(const char* text) {
    return one_line(std::string_view(text));
}

}  // namespace orvane::wss_interface
