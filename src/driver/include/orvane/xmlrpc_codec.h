#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvane/python_repr.h"
#include "orvane/xmlrpc_value.h"

// XML-RPC as the Kestrun client speaks it, free of any transport: the call it
// sends and the answers it reads.
namespace orvane::kestrun::xmlrpc {

struct Fault {
    std::int32_t code = 0;
    std::string string;
    bool operator==(const Fault&) const = default;
};

// What a call was answered with: a value, or a fault.
struct Answer {
    std::optional<Value> value;
    std::optional<Fault> fault;
};

// Arrays and structs nest at most this deep in an answer.
inline constexpr std::size_t MAX_DEPTH = 256;

// The body of a call of `method` (plain ASCII) with one string argument.
// Throws KestrunException when the argument is not valid UTF-8 or holds a
// character that XML cannot carry (a control character other than tab, line
// feed and carriage return; U+FFFE; U+FFFF).
std::string encode_call(std::string_view method, std::string_view argument);

// "<value><string>" `text` "</string></value>", as encode_call writes its
// argument; its refusals are encode_call's, with `what` naming the text.
std::string encode_string_value(std::string_view text, std::string_view what = "the text");

// Reads a methodResponse. Throws MalformedAnswerException when `body` is not
// well-formed XML; holds a DOCTYPE (so no entity is ever declared, let alone
// expanded); is not one value or one fault; nests deeper than MAX_DEPTH; or
// holds a value its type cannot read (an int beyond 32 bits, an i8 beyond 64,
// a boolean other than 0 or 1, ...). Every code point is taken.
//
// A UTF-8 answer is also taken as Python's xmlrpc.server writes a string,
// and its text read back exactly: the C0 control characters, U+FFFE and
// U+FFFF that XML 1.0 forbids, written raw, and a raw carriage return, which
// XML would read as a line feed. The forbidden ones are taken in text and
// CDATA sections and, where nothing reads them, in attribute values, comments
// and processing instructions; in names, between a tag's attributes and
// outside the root element they stay malformed, and so do character
// references to them (&#27;, &#xFFFE;). A raw carriage return between tags
// is whitespace, as XML reads it.
Answer decode_answer(std::string_view body);

}  // namespace orvane::kestrun::xmlrpc
