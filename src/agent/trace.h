#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::wss_interface {

// Hides one secret in texts: the value itself, its percent-encoded forms and
// its base64 forms (also where it sits inside a longer base64 text).
class Masker {
public:
    Masker() = default;
    explicit Masker(std::string_view secret);

    std::string apply(std::string_view text) const;

private:
    std::vector<std::string> needles_;  // longest first
};

// Writes whole lines to standard error; lines from different threads do not mix.
void write_trace(std::string_view lines);

// The text with line breaks and other control characters escaped, so that a
// frame's payload stays on one trace line.
std::string one_line(std::string_view text);

}  // namespace orvane::wss_interface
