#pragma once

#include <string>
#include <string_view>

#include "orvane/masker.h"

namespace orvane::wss_interface {

// Writes whole lines to standard error; lines from different threads do not mix.
void write_trace(std::string_view lines);

// The text with line breaks and other control characters escaped, so that a
// frame's payload stays on one trace line.
std::string one_line(std::string_view text);

}  // namespace orvane::wss_interface
