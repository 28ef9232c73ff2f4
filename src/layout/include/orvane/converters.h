#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "orvane/parameter_set.h"

// The converters that turn what a user typed into a typed parameter value.
// Qt-free, so the runner without a window uses the same rules.
namespace orvane::ui {

// A value that its converter rejects; what() is a readable reason quoting the
// text, e.g. "invalid literal for int: 'abc'".
class ConversionError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A widget's value as read on the interface thread: a line edit's text or a
// check box's checked state.
using ReadValue = std::variant<std::string, bool>;

using Converter = std::function<ParamValue(const ReadValue&)>;

// Each converter throws ConversionError for a value it rejects, and for the
// other kind of ReadValue than the one it reads.
//
// White space around numbers: ASCII space, tab, LF, VT, FF and CR, plus the
// Unicode spaces (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).

// -> std::int64_t: [space][sign]digits[space], single underscores between
// digits, leading zeros allowed and decimal (007 is 7). Out of range fails.
ParamValue convert_integer(const ReadValue& value);
// -> double: [space][sign](digits[.digits] | .digits)[(e|E)[sign]digits][space]
// with single underscores between digits, or inf, infinity, nan in any case.
// Overflow gives inf.
ParamValue convert_double(const ReadValue& value);
ParamValue convert_bool_text(const ReadValue& value);  // -> bool: false only for ""
ParamValue convert_text(const ReadValue& value);       // -> std::string, unchanged
ParamValue convert_checked(const ReadValue& value);    // -> bool (checked state)
// -> nlohmann::json array: "[" + text + "]" parsed as exactly one strict JSON
// value (no trailing comma, NaN or comments); blank text gives []. Integers
// keep their exact value: one beyond 64 bits (below -2^63 or above 2^64 - 1)
// fails the conversion with a message naming it, rather than becoming a
// rounded double.
ParamValue convert_json_list(const ReadValue& value);

// parameter-type text -> converter: int, double, float, bool, str, string.
const std::map<std::string, Converter>& possible_input_types();

// The multiple-file Browse text for the chosen paths (UTF-8): a JSON array of
// strings (\" \\ \b \f \n \r \t escaped, other controls, DEL and every
// non-ASCII character as lower-case \uXXXX, beyond the BMP as a surrogate
// pair), ", " between elements, with every "[" and "]" at either end removed.
// Only the array's own brackets can be there, so convert_json_list gives the
// paths back, each as utf8::replace_invalid(path, 0xFFFD) gives it: a
// sequence that is not valid UTF-8 is written as \ufffd.
std::string file_list_text(const std::vector<std::string>& paths);

}  // namespace orvane::ui
