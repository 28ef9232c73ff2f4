/*
 * Renders a decoded value as JSON and names its type for messages. Both functions visit the
 * variant inside the value with one overload per alternative, and to_json calls itself for the
 * elements of arrays and structs, so its recursion is as deep as the value is nested.
 */
#include "orvane/xmlrpc_value.h"

#include <fmt/format.h>

#include "orvane/utils.h"

namespace orvane::kestrun::xmlrpc {

nlohmann::json to_json(const Value& value) {
    struct Visitor {
        nlohmann::json operator()(std::int32_t v) const { return v; }
        nlohmann::json operator()(const I8& v) const { return v.value; }
        nlohmann::json operator()(double v) const { return v; }
        nlohmann::json operator()(bool v) const { return v; }
        nlohmann::json operator()(const std::string& v) const { return v; }
        nlohmann::json operator()(const Nil&) const { return nullptr; }
        // Raw bytes need not be valid UTF-8, which JSON strings must be, so they are written as
        // base64 text again.
        nlohmann::json operator()(const Base64& v) const { return utils::b64_encode(v.bytes); }
        nlohmann::json operator()(const DateTime& v) const {
            std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", v.year, v.month,
                                           v.day, v.hour, v.minute, v.second);
            // Padded to six digits because it is a decimal fraction: 5000 microseconds gives
            // .005000, and 0 leaves the part out.
            if (v.microsecond != 0) {
                text += fmt::format(".{:06}", v.microsecond);
            }
            return text;
        }
        nlohmann::json operator()(const Array& v) const {
            // Starts as an array rather than a default json, which is null, so an empty Array
            // gives []. The object below is started likewise.
            auto array = nlohmann::json::array();
            for (const auto& element : v) {
                array.push_back(to_json(element));
            }
            return array;
        }
        nlohmann::json operator()(const Struct& v) const {
            auto object = nlohmann::json::object();
            for (const auto& [name, element] : v) {
                object[name] = to_json(element);
            }
            return object;
        }
    };
    return std::visit(Visitor{}, value.data);
}

std::string type_name(const Value& value) {
    struct Visitor {
        // The reader stores i4 and int elements alike as this type, so either is named int.
        const char* operator()(std::int32_t) const { return "int"; }
        const char* operator()(const I8&) const { return "i8"; }
        const char* operator()(double) const { return "double"; }
        const char* operator()(bool) const { return "boolean"; }
        const char* operator()(const std::string&) const { return "string"; }
        const char* operator()(const Nil&) const { return "nil"; }
        const char* operator()(const Base64&) const { return "base64"; }
        const char* operator()(const DateTime&) const { return "dateTime.iso8601"; }
        const char* operator()(const Array&) const { return "array"; }
        const char* operator()(const Struct&) const { return "struct"; }
    };
    return std::visit(Visitor{}, value.data);
}

}  // namespace orvane::kestrun::xmlrpc
