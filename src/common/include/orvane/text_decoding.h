#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

// Text files in the system's default encoding, turned into UTF-8: the layout
// file and the runner's value files.
namespace orvane::text {

// Bytes that are not valid text in their encoding, or an encoding that is
// not known. what() says which byte and where.
class DecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TextPosition {
    std::size_t line;    // 1-based
    std::size_t column;  // 1-based, in characters
};

// The line and column of the byte at `offset` of the UTF-8 `text` (an offset
// beyond the end counts as the end).
TextPosition position_of_offset(std::string_view text, std::size_t offset);
// "line L, column C"
std::string describe(const TextPosition& position);

// The system's default text encoding: the locale's character set, with the
// plain C/POSIX locale taken as UTF-8; on Windows the ANSI code page ("cp1252").
std::string system_text_encoding();

// Converts `bytes` in `encoding` (an iconv name; on Windows a code page) to UTF-8; strict for UTF-8
// itself. Throws DecodingError naming the first byte that is not valid, or
// the encoding when iconv does not know it.
std::string decode_text(const std::string& bytes, const std::string& encoding);

}  // namespace orvane::text
