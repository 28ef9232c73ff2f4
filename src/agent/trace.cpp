#include "trace.h"

#include <cstdio>
#include <mutex>

namespace orvane::wss_interface {
namespace {

std::mutex& trace_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

void write_trace(std::string_view lines) {
    std::lock_guard lock(trace_mutex());
    std::fwrite(lines.data(), 1, lines.size(), stderr);
    if (lines.empty() || lines.back() != '\n') {
        std::fputc('\n', stderr);
    }
    std::fflush(stderr);
}

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            static const char* hex = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace orvane::wss_interface
