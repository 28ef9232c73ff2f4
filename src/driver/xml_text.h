/*
 * Tests for and strips the four characters that XML counts as whitespace, whatever the locale.
 */
#pragma once

#include <string_view>

// XML's whitespace, for the units of the XML-RPC codec.
namespace orvane::kestrun::xmlrpc::detail {

inline constexpr std::string_view XML_WHITESPACE = " \t\r\n";

inline bool is_whitespace(std::string_view text) {
    return text.find_first_not_of(XML_WHITESPACE) == std::string_view::npos;
}

inline std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(XML_WHITESPACE);
    if (first == std::string_view::npos) {
        return {};
    }
    // Both positions are inclusive, hence the + 1: in "  42 " they are 2 and 3, so two characters
    // stay.
    return text.substr(first, text.find_last_not_of(XML_WHITESPACE) - first + 1);
}

}  // namespace orvane::kestrun::xmlrpc::detail
