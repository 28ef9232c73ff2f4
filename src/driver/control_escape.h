#pragma once

#include <optional>
#include <string>
#include <string_view>

// What a UTF-8 answer may hold that XML 1.0 would lose or refuse, carried
// through the parser: Python's xmlrpc.server writes a string's characters raw,
// the C0 controls, U+FFFE and U+FFFF included, and a raw carriage return
// in text reaches an XML reader as a line feed.
//
// Before parsing, escape_controls writes each such character as ESCAPE
// followed by a marker: '@' + the byte for a C0 control (as in ^[ for ESC),
// 'e' for U+FFFE, 'f' for U+FFFF. An ESCAPE already there, raw or as a
// character reference in text (&#x10FFFD;, &#1114109;), becomes two. Text
// read back goes through an Unescaper.
//
// Where: controls, U+FFFE, U+FFFF and ESCAPE wherever they are, so they are
// taken in text, CDATA sections, attribute values, comments and processing
// instructions, and stay malformed in names and between a tag's attributes
// (ESCAPE is no name character). A carriage return only in text and CDATA
// sections inside the root element, so markup may still hold CRLF.
namespace orvane::kestrun::xmlrpc::detail {

inline constexpr std::string_view ESCAPE = "\xF4\x8F\xBF\xBD";  // U+10FFFD, private use

// Whether expat reads `body` as UTF-8: no UTF-16 byte order mark or zero byte
// at the start, and an XML declaration, if any, that names no encoding or
// UTF-8. Anything else, or a declaration this cannot follow, gives false.
bool read_as_utf8(std::string_view body);

// `body` (UTF-8) escaped as above; nullopt when nothing needs escaping.
std::optional<std::string> escape_controls(std::string_view body);

// Maps escaped text back, piece by piece as the parser reports it: a
// sequence cut at the end of a piece is completed by the next.
class Unescaper {
public:
    // Appends `piece`, unescaped, to `out`.
    void append(std::string_view piece, std::string& out);
    // Appends what still waits for the rest of its sequence, as it is.
    void flush(std::string& out);

private:
    std::string carry_;
};

}  // namespace orvane::kestrun::xmlrpc::detail
