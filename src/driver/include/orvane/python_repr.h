#pragma once

#include <string>
#include <string_view>

namespace orvane::kestrun::xmlrpc {

// Python's repr() of a UTF-8 text: in single quotes, or in double quotes when
// it holds a single quote and no double quote; the quote, the backslash, tab,
// line feed and carriage return escaped, and every character that Python
// does not print (the categories Cc, Cf, Cs, Co, Cn, Zl, Zp, and Zs but the
// space) as \xNN, \uNNNN or \UNNNNNNNN. Bytes that are not valid UTF-8 are
// written as \xNN escapes.
std::string python_repr(std::string_view text);

}  // namespace orvane::kestrun::xmlrpc
