#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "orvane/parameter_set.h"

// The converters that turn what a user typed into a typed parameter value.
// Qt-free, so a runner without a window uses the same rules.
namespace orvane::ui {

// A value that its converter rejects; what() is a readable reason.
class ConversionError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A widget's value as read on the interface thread: a line edit's text or a
// check box's checked state.
using ReadValue = std::variant<std::string, bool>;

using Converter = std::function<ParamValue(const ReadValue&)>;

ParamValue convert_integer(const ReadValue& value);    // -> std::int64_t
ParamValue convert_double(const ReadValue& value);     // -> double
ParamValue convert_bool_text(const ReadValue& value);  // -> bool: false only for ""
ParamValue convert_text(const ReadValue& value);       // -> std::string
ParamValue convert_checked(const ReadValue& value);    // -> bool (checked state)
ParamValue convert_json_list(const ReadValue& value);  // -> nlohmann::json array

// parameter-type text -> converter: int, double, float, bool, str, string.
const std::map<std::string, Converter>& possible_input_types();

// The multiple-file Browse text for the chosen paths (UTF-8): a JSON array of
// strings, non-ASCII as lower-case \u escapes, ", " between elements, with the
// brackets at either end removed.
std::string file_list_text(const std::vector<std::string>& paths);

}  // namespace orvane::ui
