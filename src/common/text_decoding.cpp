#include "orvane/text_decoding.h"

#include <langinfo.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iconv.h>

#include <fmt/format.h>
#include <utf8.h>

#include "orvane/unique_handle.h"

namespace orvane::text {
namespace {

struct IconvTraits {
    using value_type = iconv_t;
    static iconv_t invalid() noexcept { return reinterpret_cast<iconv_t>(-1); }
    static int close(iconv_t handle) noexcept { return iconv_close(handle); }
};
using IconvHandle = UniqueHandle<IconvTraits>;

std::size_t characters_in(std::string_view s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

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
    return n.empty() || n == "UTF8";
}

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

std::string system_text_encoding() {
    const char* codeset = nl_langinfo(CODESET);
    const std::string name = codeset != nullptr ? codeset : "";
    const std::string n = normalised_encoding_name(name);
    if (n.empty() || n == "UTF8" || n == "ANSIX3.41968" || n == "ASCII" || n == "USASCII") {
        return "UTF-8";
    }
    return name;
}

std::string decode_text(const std::string& bytes, const std::string& encoding) {
    if (is_utf8_name(encoding)) {
        if (const std::size_t bad = utf8::find_invalid(bytes); bad != std::string::npos) {
            throw DecodingError(fmt::format("invalid UTF-8 byte #x{:02x} at {}",
                                            static_cast<unsigned char>(bytes[bad]),
                                            describe(position_of_offset(bytes, bad))));
        }
        return bytes;
    }
    IconvHandle converter(iconv_open("UTF-8", encoding.c_str()));
    if (!converter.valid()) {
        throw DecodingError("unknown text encoding " + encoding);
    }
    std::string out;
    std::string chunk(4096, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* outp = chunk.data();
        std::size_t out_left = chunk.size();
        const std::size_t result = iconv(converter.get(), &in, &in_left, &outp, &out_left);
        out.append(chunk.data(), chunk.size() - out_left);
        if (result == static_cast<std::size_t>(-1) && errno != E2BIG) {
            const std::size_t offset = bytes.size() - in_left;
            throw DecodingError(fmt::format("byte #x{:02x} at byte offset {} is not valid {}",
                                            static_cast<unsigned char>(bytes[offset]), offset, encoding));
        }
    }
    return out;
}

}  // namespace orvane::text
