#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

// The values of XML-RPC, as the Kestrun client reads them.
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

// A value as JSON, keeping its type: int, i8 -> integer; double -> number;
// string -> string; boolean -> boolean; nil -> null; dateTime ->
// "YYYY-MM-DDThh:mm:ss" (".ffffff" added when there are microseconds);
// base64 -> its base64 text (standard alphabet, padded, no line breaks);
// array -> array; struct -> object.
nlohmann::json to_json(const Value& value);

// The XML-RPC name of the value's type ("int", "string", "struct", ...).
std::string type_name(const Value& value);

}  // namespace orvane::kestrun::xmlrpc
