#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvane/errors.h"

namespace orvane {

// A parameter value: integer, double, boolean, text, or a list of JSON values
// (held as a JSON array).
using ParamValue = std::variant<std::int64_t, double, bool, std::string, nlohmann::json>;

// A parameter the job needs is not in its ParameterSet. The text is the name in
// single quotes, e.g. 'machine'.
ORVANE_DECLARE_ERROR(MissingParameterError, Error, "orvane");

// The named parameters handed to a job function, in the order they were set.
// Setting a name again replaces its value and keeps its place.
class ParameterSet {
public:
    using Entry = std::pair<std::string, ParamValue>;

    void set(const std::string& name, ParamValue value);
    bool contains(const std::string& name) const;
    // Throws MissingParameterError when the name is absent.
    const ParamValue& at(const std::string& name) const;
    const ParamValue* find(const std::string& name) const;

    // Typed reads. Each throws MissingParameterError when the name is absent.
    // The value when it is a text; std::invalid_argument
    // "Parameter '<name>' must be a text (str), not <type>" otherwise.
    const std::string& get_text(const std::string& name) const;
    // The value's text form (to_text), whatever its type.
    std::string get_text_form(const std::string& name) const;
    // The value when it is a boolean; std::invalid_argument
    // "Parameter '<name>' must be a boolean, not <type>" otherwise.
    bool get_bool(const std::string& name) const;

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::vector<Entry> entries_;
};

// The value's text form: integers in decimal, doubles in their shortest
// round-trip form, booleans as true/false, texts unchanged, lists as compact
// JSON (levels below MAX_JSON_DEPTH written as "[...]" or "{...}").
std::string to_text(const ParamValue& value);

// The value's type name as used in messages: int, double, bool, str, list.
const char* type_name(const ParamValue& value);

}  // namespace orvane
