/*
 * Turns bytes in a named encoding into UTF-8, or throws DecodingError if the name is unknown or
 * the bytes do not fit it. UTF-8 input is only checked and returned unchanged; other encodings go
 * through Windows code pages or iconv. The position helpers turn a byte offset into a line and
 * column for messages, and system_text_encoding names the encoding of the user's system in a form
 * decode_text accepts.
 */
#include "orvane/text_decoding.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#include <langinfo.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fmt/format.h>
#include <utf8.h>

#include "orvane/unique_handle.h"

namespace orvane::text {
namespace {

#ifndef _WIN32
struct IconvTraits {
    using value_type = iconv_t;
    // iconv_open reports failure as -1 cast to the handle type, not as null.
    static iconv_t invalid() noexcept { return reinterpret_cast<iconv_t>(-1); }
    static int close(iconv_t handle) noexcept { return iconv_close(handle); }
};
using IconvHandle = UniqueHandle<IconvTraits>;
#endif

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts
// once.
std::size_t characters_in(std::string_view s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Lets spellings such as "utf-8", "UTF_8" and "utf8" all compare equal to "UTF8".
std::string normalised_encoding_name(const std::string& name) {
    std::string out;
    for (char c : name) {
        if (c != '-' && c != '_') {
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    return out;
}

bool is_utf8_name(const std::string& encoding) {
    const std::string n = normalised_encoding_name(encoding);
    // An empty name means UTF-8.
    return n.empty() || n == "UTF8";
}

#ifdef _WIN32
// The number of a Windows code page named "cp1252" or "1252"; 0 when the name
// is not one that Windows knows.
UINT code_page_of(const std::string& encoding) {
    std::string digits = encoding;
    if (digits.size() > 2 && (digits[0] == 'c' || digits[0] == 'C') && (digits[1] == 'p' || digits[1] == 'P')) {
        digits.erase(0, 2);
    }
    // Five digits are enough for any code page number, and the limit keeps stoul from overflowing.
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    const auto page = static_cast<UINT>(std::stoul(digits));
    return IsValidCodePage(page) ? page : 0;
}

// Text in a Windows code page to UTF-8, through UTF-16.
std::string decode_code_page_text(const std::string& bytes, const std::string& encoding) {
    const UINT page = code_page_of(encoding);
    if (page == 0) {
        throw DecodingError("unknown text encoding " + encoding);
    }
    // MultiByteToWideChar treats a length of zero as an error, so empty text is answered here.
    if (bytes.empty()) {
        return {};
    }
    const int in_size = static_cast<int>(bytes.size());
    // The first call only measures. With MB_ERR_INVALID_CHARS it fails on malformed bytes instead
    // of replacing them, which is what makes the error below possible.
    const int wide_size = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(), in_size, nullptr, 0);
    if (wide_size <= 0) {
        throw DecodingError("the text is not valid " + encoding);
    }
    std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
    MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(), in_size, wide.data(), wide_size);
    const int out_size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(out_size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, out.data(), out_size, nullptr, nullptr);
    return out;
}
#endif

}  // namespace

TextPosition position_of_offset(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    return {static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1,
            characters_in(before.substr(line_start)) + 1};
}

std::string describe(const TextPosition& position) {
    return fmt::format("line {}, column {}", position.line, position.column);
}

#ifdef _WIN32
// The ANSI code page, as "cp" and its number; UTF-8 when that is the code page.
std::string system_text_encoding() {
    const UINT page = GetACP();
    return page == CP_UTF8 ? "UTF-8" : "cp" + std::to_string(page);
}
#else
std::string system_text_encoding() {
    const char* codeset = nl_langinfo(CODESET);
    const std::string name = codeset != nullptr ? codeset : "";
    const std::string n = normalised_encoding_name(name);
    // The plain "C" locale reports an ASCII name, such as ANSI_X3.4-1968. ASCII is a subset of
    // UTF-8, so reading it as UTF-8 loses nothing and accepts more.
    if (n.empty() || n == "UTF8" || n == "ANSIX3.41968" || n == "ASCII" || n == "USASCII") {
        return "UTF-8";
    }
    return name;
}
#endif

std::string decode_text(const std::string& bytes, const std::string& encoding) {
    if (is_utf8_name(encoding)) {
        // find_invalid gives the offset of the first bad byte. The text before it is valid, so its
        // characters can be counted for the column.
        if (const std::size_t bad = utf8::find_invalid(bytes); bad != std::string::npos) {
            throw DecodingError(fmt::format("invalid UTF-8 byte #x{:02x} at {}",
                                            static_cast<unsigned char>(bytes[bad]),
                                            describe(position_of_offset(bytes, bad))));
        }
        return bytes;
    }
#ifdef _WIN32
    return decode_code_page_text(bytes, encoding);
#else
    IconvHandle converter(iconv_open("UTF-8", encoding.c_str()));
    if (!converter.valid()) {
        throw DecodingError("unknown text encoding " + encoding);
    }
    std::string out;
    std::string chunk(4096, '\0');
    // iconv takes a non-const pointer but only moves it along; the input bytes are not written.
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    // Each pass converts as much as fits in the chunk. iconv advances in and lowers in_left, so
    // the next pass goes on where this one stopped.
    while (in_left > 0) {
        char* outp = chunk.data();
        std::size_t out_left = chunk.size();
        const std::size_t result = iconv(converter.get(), &in, &in_left, &outp, &out_left);
        out.append(chunk.data(), chunk.size() - out_left);
        // E2BIG only means that the chunk is full, so the loop continues. Other errors mean an
        // invalid sequence or one cut off at the end of the input.
        if (result == static_cast<std::size_t>(-1) && errno != E2BIG) {
            // iconv stops at the start of the sequence it could not convert: with 10 bytes and 3
            // left, the offset is 7.
            const std::size_t offset = bytes.size() - in_left;
            throw DecodingError(fmt::format("byte #x{:02x} at byte offset {} is not valid {}",
                                            static_cast<unsigned char>(bytes[offset]), offset, encoding));
        }
    }
    return out;
#endif
}

}  // namespace orvane::text
