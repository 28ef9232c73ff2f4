/*
 * Keeps named parameters as a sequence of pairs in the order they were first set, and reads them
 * back by type. Lookups go through find, a linear search; at turns its null into an exception, and
 * the getters build on at. to_text and type_name each choose their result by the type the variant
 * holds.
 */
#include "orvane/parameter_set.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "orvane/json_text.h"

namespace orvane {

// Setting a name again replaces its value in place, so names stay unique and keep their first
// position.
void ParameterSet::set(const std::string& name, ParamValue value) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.first == name; });
    if (it != entries_.end()) {
        it->second = std::move(value);
    } else {
        entries_.emplace_back(name, std::move(value));
    }
}

// The pointer leads into the set itself, not to a copy; null means the name is absent.
const ParamValue* ParameterSet::find(const std::string& name) const {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.first == name; });
    return it == entries_.end() ? nullptr : &it->second;
}

bool ParameterSet::contains(const std::string& name) const { return find(name) != nullptr; }

const ParamValue& ParameterSet::at(const std::string& name) const {
    if (const auto* value = find(name)) {
        return *value;
    }
    throw MissingParameterError("'" + name + "'");
}

// Converts nothing: an integer 5 is refused with "must be a text (str), not int". Use
// get_text_form where any type will do.
const std::string& ParameterSet::get_text(const std::string& name) const {
    const ParamValue& value = at(name);
    if (const auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    throw std::invalid_argument("Parameter '" + name + "' must be a text (str), not " +
                                type_name(value));
}

std::string ParameterSet::get_text_form(const std::string& name) const {
    return to_text(at(name));
}

// Equally strict: neither the number 1 nor the text "true" counts as a boolean.
bool ParameterSet::get_bool(const std::string& name) const {
    const ParamValue& value = at(name);
    if (const auto* flag = std::get_if<bool>(&value)) {
        return *flag;
    }
    throw std::invalid_argument("Parameter '" + name + "' must be a boolean, not " +
                                type_name(value));
}

std::string to_text(const ParamValue& value) {
    struct Visitor {
        std::string operator()(std::int64_t v) const { return std::to_string(v); }
        std::string operator()(double v) const { return fmt::format("{}", v); }
        // The overload for bool matches exactly, so a flag gives "true" and not "1".
        std::string operator()(bool v) const { return v ? "true" : "false"; }
        std::string operator()(const std::string& v) const { return v; }
        std::string operator()(const nlohmann::json& v) const { return json_text(v); }
    };
    return std::visit(Visitor{}, value);
}

const char* type_name(const ParamValue& value) {
    struct Visitor {
        const char* operator()(std::int64_t) const { return "int"; }
        const char* operator()(double) const { return "double"; }
        const char* operator()(bool) const { return "bool"; }
        const char* operator()(const std::string&) const { return "str"; }
        const char* operator()(const nlohmann::json&) const { return "list"; }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace orvane
