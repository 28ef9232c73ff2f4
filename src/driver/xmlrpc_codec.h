#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <xmlrpc-c/base.hpp>

#include "orvane/run_outcome.h"

// The XML-RPC side of the Kestrun client, free of any transport.
namespace orvane::kestrun::detail {

// The body of a call of `method` with one string argument. Throws
// KestrunException when the argument cannot be encoded (not valid UTF-8).
std::string encode_call(const std::string& method, const std::string& argument);

struct Fault {
    int code = 0;
    std::string string;
};

// What a call was answered with: a value, or a fault.
struct Answer {
    std::optional<xmlrpc_c::value> value;
    std::optional<Fault> fault;
};

// Throws MalformedAnswerException when `xml` is not an XML-RPC answer.
Answer decode_answer(const std::string& xml);

// The outcome of a script run from its answer, the members read in this
// order: Result (struct), Result/Status (string), Output (string),
// Result/LogFile (string), Result/Duration (any type). Throws
// MalformedAnswerException naming the first member missing or mistyped.
RunOutcome outcome_from_result(const xmlrpc_c::value& result);

// A value as JSON, keeping its type: int, i8 -> integer; double -> number;
// string -> string; boolean -> boolean; nil -> null; dateTime ->
// "YYYY-MM-DDThh:mm:ss" (".ffffff" added when there are microseconds; no
// zone, as XML-RPC carries none); base64 -> its base64 text (standard
// alphabet, padded, no line breaks); array -> array; struct -> object.
nlohmann::json to_json(const xmlrpc_c::value& value);

// The XML-RPC name of the value's type ("int", "string", "struct", ...).
std::string type_name(const xmlrpc_c::value& value);

// Python's repr() of a UTF-8 text. Bytes that are not valid UTF-8 are
// written as \xNN escapes.
std::string python_repr(std::string_view text);

}  // namespace orvane::kestrun::detail
