#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvane/run_outcome.h"

// XML-RPC as the Kestrun client speaks it, free of any transport: the call it
// sends and the answers it reads.
namespace orvane::kestrun::xmlrpc {

struct Nil {
    bool operator==(const Nil&) const = default;
};
struct I8 {
    std::int64_t value = 0;
    bool operator==(const I8&) const = default;
};
struct Base64 {
    std::string bytes;  // decoded
    bool operator==(const Base64&) const = default;
};
// As sent: XML-RPC carries no time zone.
struct DateTime {
    int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, microsecond = 0;
    bool operator==(const DateTime&) const = default;
};

struct Value;
using Array = std::vector<Value>;
using Struct = std::map<std::string, Value, std::less<>>;

// One XML-RPC value: int (also i4), i8, double, boolean, string (also
// untyped text), base64, dateTime.iso8601, nil, array or struct.
struct Value {
    using Data = std::variant<std::int32_t, I8, double, bool, std::string, Base64, DateTime, Nil,
                              Array, Struct>;
    Data data;

    Value() : data(Nil{}) {}
    template <class T>
        requires std::constructible_from<Data, T&&>
    Value(T&& value) : data(std::forward<T>(value)) {}  // NOLINT: a Value is any of its kinds

    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&data);
    }
    bool operator==(const Value&) const = default;
};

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

// Reads a methodResponse. Throws MalformedAnswerException when `body` is not
// well-formed XML; holds a DOCTYPE (so no entity is ever declared, let alone
// expanded); is not one value or one fault; nests deeper than MAX_DEPTH; or
// holds a value its type cannot read (an int beyond 32 bits, an i8 beyond 64,
// a boolean other than 0 or 1, ...). Every code point is taken. In a UTF-8
// answer, the C0 control characters that XML 1.0 forbids are taken too when
// written raw in text (as Python's xmlrpc.server writes a string's) and read
// back exactly; inside a tag they stay malformed, and character references
// to them (&#27;) are refused.
Answer decode_answer(std::string_view body);

// The outcome of a script run from its answer, the members read in this
// order: Result (struct), Result/Status (string), Output (string),
// Result/LogFile (string), Result/Duration (any type). Throws
// MalformedAnswerException naming the first member missing or mistyped.
RunOutcome outcome_from_result(const Value& result);

// A value as JSON, keeping its type: int, i8 -> integer; double -> number;
// string -> string; boolean -> boolean; nil -> null; dateTime ->
// "YYYY-MM-DDThh:mm:ss" (".ffffff" added when there are microseconds);
// base64 -> its base64 text (standard alphabet, padded, no line breaks);
// array -> array; struct -> object.
nlohmann::json to_json(const Value& value);

// The XML-RPC name of the value's type ("int", "string", "struct", ...).
std::string type_name(const Value& value);

// Python's repr() of a UTF-8 text. Bytes that are not valid UTF-8 are
// written as \xNN escapes.
std::string python_repr(std::string_view text);

}  // namespace orvane::kestrun::xmlrpc
