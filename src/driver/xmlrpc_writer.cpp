/*
 * Builds the body of an XML-RPC request that carries one text argument. encode_call writes the
 * envelope around the method name and leaves the argument to encode_string_value, which escapes it
 * or throws KestrunException rather than put out a character that XML cannot hold. Nothing is kept
 * between calls, and a failure returns no partial document.
 */
#include <utf8.h>

#include <fmt/format.h>

#include "orvane/kestrun.h"
#include "orvane/xmlrpc_codec.h"

namespace orvane::kestrun::xmlrpc {

std::string encode_string_value(std::string_view text, std::string_view what) {
    // Checked over the whole text before anything is written, so the loop below can rely on every
    // EF lead byte having its two following bytes.
    const auto bad = utf8::find_invalid(text.begin(), text.end());
    if (bad != text.end()) {
        throw KestrunException(
            fmt::format("Cannot encode {}: not UTF-8 at byte {}", what, bad - text.begin()));
    }
    std::string xml = "<value><string>";
    xml.reserve(text.size() + 64);
    // Going byte by byte is enough: the bytes of a multi-byte UTF-8 character are all 0x80 or
    // above, so none matches a case below.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
        case '&': xml.append("&amp;"); continue;
        case '<': xml.append("&lt;"); continue;
        case '>': xml.append("&gt;"); continue;
        // A raw carriage return would reach the server as a line feed.
        case '\r': xml.append("&#13;"); continue;
        case '\t':
        case '\n': xml.push_back(static_cast<char>(byte)); continue;
        default: break;
        }
        // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
        const bool non_character = byte == 0xEF && text.substr(i + 1, 1) == "\xBF" &&
                                   (text.substr(i + 2, 1) == "\xBE" ||
                                    text.substr(i + 2, 1) == "\xBF");
        if (byte < 0x20 || non_character) {
            throw KestrunException(fmt::format(
                "Cannot encode {}: XML cannot carry the character at byte {}", what, i));
        }
        xml.push_back(static_cast<char>(byte));
    }
    xml.append("</string></value>");
    return xml;
}

std::string encode_call(std::string_view method, std::string_view argument) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodCall><methodName>";
    xml.append(method).append("</methodName>\r\n<params>\r\n<param>");
    xml.append(encode_string_value(argument, fmt::format("the argument of {}", method)));
    xml.append("</param>\r\n</params>\r\n</methodCall>\r\n");
    return xml;
}

}  // namespace orvane::kestrun::xmlrpc
