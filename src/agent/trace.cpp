/*
 * Writes trace text to standard error, past the usual log formatting but through the secret
 * masking of the log sinks. write_trace and write_trace_line each own a masked TraceSink, and both
 * end in write_raw, whose one mutex keeps their texts apart. one_line does the escaping, with
 * needs_escape as the test that spares a copy.
 */
#include "trace.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include <spdlog/details/log_msg.h>

#include "orvane/secrets.h"

#ifndef _WIN32
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace orvane::wss_interface {
namespace {

// A local static is built on first use, so a trace written during another file's static
// initialization finds it ready.
std::mutex& trace_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Writes `lines` as they are, with a line break after them when they lack one.
void write_raw(std::string_view lines) {
    const bool add_break = lines.empty() || lines.back() != '\n';
    std::lock_guard lock(trace_mutex());
#ifndef _WIN32
    // Standard error is unbuffered: the text and its line break in one write.
    std::fflush(stderr);
    // iovec has no const form; writev just reads through these pointers.
    iovec parts[2] = {{const_cast<char*>(lines.data()), lines.size()}, {const_cast<char*>("\n"), 1}};
    std::size_t left = lines.size() + (add_break ? 1 : 0);
    int count = add_break ? 2 : 1;
    iovec* part = parts;
    while (left > 0) {
        const ssize_t written = ::writev(STDERR_FILENO, part, count);
        if (written <= 0) {
            return;  // a trace that cannot be written is dropped, as stdio would
        }
        left -= static_cast<std::size_t>(written);
        // A short write moves the parts on by what went out. For "abc" and its break, 4 bytes, a
        // result of 3 empties the first part and the next call writes the break alone. An empty
        // part, as for empty `lines`, takes a step of 0 and is passed over.
        for (std::size_t done = static_cast<std::size_t>(written); done > 0 && count > 0;) {
            const std::size_t step = std::min(done, part->iov_len);
            part->iov_base = static_cast<char*>(part->iov_base) + step;
            part->iov_len -= step;
            done -= step;
            if (part->iov_len == 0) {
                ++part;
                --count;
            }
        }
    }
#else
    std::fwrite(lines.data(), 1, lines.size(), stderr);
    if (add_break) {
        std::fputc('\n', stderr);
    }
    std::fflush(stderr);
#endif
}

// Whether one_line changes `text`.
bool needs_escape(std::string_view text) {
    // Has to name the same characters that one_line escapes, or a text would skip an escape it
    // needs. The unsigned cast keeps bytes from 0x80 up, as in UTF-8, from counting as negative
    // and so below 0x20.
    return std::any_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return ch == '\\' || c < 0x20 || c == 0x7F;
    });
}

// The trace's two sinks: texts written as they are, and single lines.
class TraceSink final : public spdlog::sinks::sink {
public:
    explicit TraceSink(bool single_line) : single_line_(single_line) {}

    void log(const spdlog::details::log_msg& msg) override {
        const std::string_view text(msg.payload.data(), msg.payload.size());
        // Most frames need no escape: they are written without a copy.
        if (single_line_ && needs_escape(text)) {
            write_raw(one_line(text));
        } else {
            write_raw(text);
        }
    }
    void flush() override {}
    // Pattern and formatter are ignored because the payload goes out bare, without time or level.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    const bool single_line_;
};

void write_to(spdlog::sinks::sink& sink, std::string_view text) {
    sink.log(spdlog::details::log_msg(spdlog::string_view_t("trace"), spdlog::level::info,
                                      spdlog::string_view_t(text.data(), text.size())));
}

}  // namespace

void write_trace(std::string_view lines) {
    static const spdlog::sink_ptr sink = secrets::masked(std::make_shared<TraceSink>(false));
    write_to(*sink, lines);
}

void write_trace_line(std::string_view line) {
    // The escape sits inside the masked sink, so masking sees the text first: a value with a
    // backslash or line break in it would read differently once escaped.
    static const spdlog::sink_ptr sink = secrets::masked(std::make_shared<TraceSink>(true));
    write_to(*sink, line);
}

std::string one_line(std::string&& text) {
    return needs_escape(text) ? one_line(std::string_view(text)) : std::move(text);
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
            // Doubled so that a backslash followed by n in the text stays distinct from an escaped
            // line break.
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            static const char* hex = "0123456789abcdef";
            // Two hex digits, high half first: 0x1B becomes \x1b and a tab \x09.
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
