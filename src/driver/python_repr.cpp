/*
 * Turns a text into a quoted literal in the manner of Python's repr(). python_repr picks the
 * quote, then walks the text one UTF-8 character at a time, and printable decides by Unicode
 * category which characters are copied and which become escapes. The text need not be valid UTF-8.
 */
#include "orvane/python_repr.h"

#include <utf8.h>
#include <utf8proc.h>

#include <cstdint>

#include <fmt/format.h>

namespace orvane::kestrun::xmlrpc {
namespace {

// As Python's str.isprintable(): no character of the "Other" and "Separator"
// categories but the space.
bool printable(char32_t cp) {
    if (cp == U' ') {
        return true;
    }
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS: return false;
    default: return true;
    }
}

}  // namespace

std::string python_repr(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // Double quotes are used only where they save escaping; a text that holds both kinds gets
    // single quotes and escaped apostrophes.
    const char quote = has_single && !has_double ? '"' : '\'';

    std::string out(1, quote);
    for (auto it = text.begin(); it != text.end();) {
        const auto start = it;
        char32_t cp = 0;
        try {
            cp = utf8::next(it, text.end());
        } catch (const utf8::exception&) {
            // Passes over one byte only, so that decoding resumes right after it: the bytes FF 41
            // give \xffA.
            it = start + 1;
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(*start));
            continue;
        }
        if (cp == static_cast<char32_t>(quote) || cp == U'\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == U'\t') {
            out += "\\t";
        } else if (cp == U'\n') {
            out += "\\n";
        } else if (cp == U'\r') {
            out += "\\r";
        } else if (printable(cp)) {
            out.append(start, it);
        } else if (cp <= 0xFF) {
            out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(cp));
        } else if (cp <= 0xFFFF) {
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
        } else {
            out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(cp));
        }
    }
    out += quote;
    return out;
}

}  // namespace orvane::kestrun::xmlrpc
