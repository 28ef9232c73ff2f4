/*
 * Turns the text of a YAML scalar and its tag into a typed LayoutValue, following YAML 1.1 forms.
 * type_scalar chooses between recognising the type from the text and obeying an explicit tag. Both
 * ways work in two steps: int_form or float_form first classifies the whole text, then int_value
 * or float_value converts it, relying on that classification instead of checking the syntax again.
 * Input that cannot be converted raises ScalarError, while untagged text that matches no form
 * stays text.
 */
#include "orvane/yaml11.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <locale.h>

#include "orvane/signed_number.h"
#include "yaml11_timestamp.h"

namespace orvane::ui::yaml11 {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that is_hex accepts. Setting bit 0x20 folds upper case into lower: 'B'
// becomes 'b', which gives 11. int_value uses it for binary and octal digits as well.
int hex_value(char c) {
    if (is_digit(c)) {
        return c - '0';
    }
    return (c | 0x20) - 'a' + 10;
}

// True for an empty view, so callers that need at least one character test for that themselves.
template <typename Pred>
bool all_of(std::string_view s, Pred pred) {
    return std::all_of(s.begin(), s.end(), pred);
}

std::string without_underscores(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c != '_') {
            out += c;
        }
    }
    return out;
}

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// Greedy run of ":[0-5]?[0-9]" groups at the start of `s`; returns the length
// consumed. Greedy is exact here: what may follow a group is ':' or '.', never
// a digit.
std::size_t sexagesimal_groups(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && s[i] == ':') {
        std::size_t j = i + 1;
        // Two digits are tried first, and only with a first digit up to 5. In ":75" just ":7" is
        // consumed; the "5" left over makes the callers reject the whole text.
        if (j + 1 < s.size() && s[j] >= '0' && s[j] <= '5' && is_digit(s[j + 1])) {
            j += 2;
        } else if (j < s.size() && is_digit(s[j])) {
            j += 1;
        } else {
            break;
        }
        i = j;
    }
    return i;
}

// The classifiers need only the rest, so `negative` may be null; the converters pass it to apply
// the sign themselves.
std::string_view skip_sign(std::string_view s, bool* negative = nullptr) {
    const SignedText split = split_sign(s);
    if (negative != nullptr) {
        *negative = split.negative;
    }
    return split.rest;
}

// ---- null and bool ------------------------------------------------------

bool is_null_form(std::string_view s) {
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Only these spellings count: "yEs" or "y" gives nullopt. Test the optional for presence before
// its value, since a recognised "no" is a present false.
std::optional<bool> bool_form(std::string_view s) {
    static constexpr std::array<std::string_view, 9> TRUE_WORDS = {
        "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
    static constexpr std::array<std::string_view, 9> FALSE_WORDS = {
        "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
    if (std::find(TRUE_WORDS.begin(), TRUE_WORDS.end(), s) != TRUE_WORDS.end()) {
        return true;
    }
    if (std::find(FALSE_WORDS.begin(), FALSE_WORDS.end(), s) != FALSE_WORDS.end()) {
        return false;
    }
    return std::nullopt;
}

// Changes ASCII letters only, whatever the locale; other bytes, including those of UTF-8
// sequences, stay as they are.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c | 0x20);
        }
    }
    return out;
}

// ---- int ----------------------------------------------------------------

enum class IntForm { none, binary, octal, decimal, hex, sexagesimal };

// [-+]?0b[0-1_]+ | [-+]?0[0-7_]+ | [-+]?(0|[1-9][0-9_]*) | [-+]?0x[0-9a-fA-F_]+
// | [-+]?[1-9][0-9_]*(:[0-5]?[0-9])+
IntForm int_form(std::string_view s) {
    std::string_view rest = skip_sign(s);
    if (rest.empty()) {
        return IntForm::none;
    }
    // The prefixes must be tested before the octal branch, which takes everything else that starts
    // with '0'. They are lower case only: "0B1" ends up there and is rejected.
    if (rest.starts_with("0b")) {
        std::string_view digits = rest.substr(2);
        return !digits.empty() && all_of(digits, [](char c) { return c == '0' || c == '1' || c == '_'; })
                   ? IntForm::binary
                   : IntForm::none;
    }
    if (rest.starts_with("0x")) {
        std::string_view digits = rest.substr(2);
        return !digits.empty() && all_of(digits, [](char c) { return is_hex(c) || c == '_'; }) ? IntForm::hex
                                                                                                : IntForm::none;
    }
    if (rest[0] == '0') {
        if (rest.size() == 1) {
            return IntForm::decimal;
        }
        // A leading zero means octal, so "010" is 8, and "08" is no integer at all.
        return all_of(rest.substr(1), [](char c) { return (c >= '0' && c <= '7') || c == '_'; }) ? IntForm::octal
                                                                                                : IntForm::none;
    }
    if (rest[0] < '1' || rest[0] > '9') {
        return IntForm::none;
    }
    std::size_t i = 1;
    while (i < rest.size() && (is_digit(rest[i]) || rest[i] == '_')) {
        ++i;
    }
    if (i == rest.size()) {
        return IntForm::decimal;
    }
    std::size_t groups = sexagesimal_groups(rest.substr(i));
    // The groups must reach the end of the text: "1:30" qualifies, while "1:30.5" stops at the
    // point and is left to float_form.
    return groups > 0 && i + groups == rest.size() ? IntForm::sexagesimal : IntForm::none;
}

// A whole number of any size in base 10^9, lowest limb first: enough to turn
// a number written in another base into its decimal digits.
class Magnitude {
public:
    // value = value * factor + addend; factor and addend at most 10^9.
    void multiply_add(std::uint32_t factor, std::uint32_t addend) {
        // Limbs stay below 10^9, so product plus carry is at most 10^18 and fits in 64 bits. This
        // is why factor and addend have their limit.
        std::uint64_t carry = addend;
        for (auto& limb : limbs_) {
            const std::uint64_t v = std::uint64_t{limb} * factor + carry;
            limb = static_cast<std::uint32_t>(v % BASE);
            carry = v / BASE;
        }
        // A carry of zero adds no limb, so the value zero is an empty vector and the highest limb
        // is never zero for the factors used here. decimal() relies on both.
        for (; carry > 0; carry /= BASE) {
            limbs_.push_back(static_cast<std::uint32_t>(carry % BASE));
        }
    }
    void push_decimal(std::string_view digits) {
        while (!digits.empty()) {
            // Nine digits at a time keep scale within the factor limit of 10^9. "1234567890" goes
            // in as 123456789 with scale 10^9, then as 0 with scale 10.
            const std::size_t n = std::min<std::size_t>(digits.size(), 9);
            std::uint32_t chunk = 0;
            std::uint32_t scale = 1;
            for (char c : digits.substr(0, n)) {
                chunk = chunk * 10 + static_cast<std::uint32_t>(c - '0');
                scale *= 10;
            }
            multiply_add(scale, chunk);
            digits.remove_prefix(n);
        }
    }
    std::string decimal() const {
        if (limbs_.empty()) {
            return "0";
        }
        std::string out = std::to_string(limbs_.back());
        // Lower limbs need their leading zeros: limbs {5, 1} mean 1000000005, and without the
        // padding would print as "15".
        for (auto it = limbs_.rbegin() + 1; it != limbs_.rend(); ++it) {
            out += fmt::format("{:09}", *it);
        }
        return out;
    }

private:
    static constexpr std::uint64_t BASE = 1'000'000'000;
    std::vector<std::uint32_t> limbs_;
};

// `form` must be what int_form returned for the same `s`; the prefix and colon handling below
// depends on it. The value is built as decimal text, so it has no upper bound of its own, and
// integer_from_decimal decides how to store it.
LayoutValue int_value(std::string_view s, IntForm form) {
    bool negative = false;
    const std::string digits = without_underscores(skip_sign(s, &negative));
    const std::string sign = negative ? "-" : "";
    if (form == IntForm::none) {
        throw ScalarError("not an integer: " + quoted(s));
    }
    // Decimal digits need no change of base, so they skip Magnitude and also the length limit
    // below.
    if (form == IntForm::decimal) {
        return LayoutValue::integer_from_decimal(sign + digits);
    }
    // Each digit makes multiply_add walk all the limbs, so the work grows with the square of the
    // length; the limit bounds it. The count includes sign, prefix and underscores.
    if (s.size() > MAX_INTEGER_CHARACTERS) {
        throw ScalarError(fmt::format("integer {}... is longer than {} characters", quoted(s.substr(0, 20)),
                                      MAX_INTEGER_CHARACTERS));
    }
    Magnitude m;
    auto read = [&](std::string_view d, unsigned base) {
        // Reached by input such as "0x_": int_form accepts an underscore as a digit, but nothing
        // remains once underscores are removed.
        if (d.empty()) {
            throw ScalarError("integer " + quoted(s) + " has no digits");
        }
        for (char c : d) {
            m.multiply_add(base, static_cast<std::uint32_t>(hex_value(c)));
        }
    };
    switch (form) {
    case IntForm::binary:
        read(std::string_view(digits).substr(2), 2);
        break;
    case IntForm::hex:
        read(std::string_view(digits).substr(2), 16);
        break;
    case IntForm::octal:
        // The leading zero can stay, as it adds nothing: "010" runs 0, 1, 8.
        read(digits, 8);
        break;
    // Each group multiplies what came before by 60: "1:30:05" gives 1, then 90, then 5405. The
    // first group can have any length, hence push_decimal.
    case IntForm::sexagesimal: {
        std::string_view rest = digits;
        const auto colon = rest.find(':');
        m.push_decimal(rest.substr(0, colon));
        rest.remove_prefix(colon);
        while (!rest.empty()) {
            rest.remove_prefix(1);
            // The last group has no colon after it; min turns npos into the end of the text.
            const auto next = std::min(rest.find(':'), rest.size());
            std::uint32_t group = 0;
            for (char c : rest.substr(0, next)) {
                group = group * 10 + static_cast<std::uint32_t>(c - '0');
            }
            m.multiply_add(60, group);
            rest.remove_prefix(next);
        }
        break;
    }
    case IntForm::decimal:
    case IntForm::none:
        break;
    }
    return LayoutValue::integer_from_decimal(sign + m.decimal());
}

// ---- float --------------------------------------------------------------

enum class FloatForm { none, decimal, sexagesimal, inf, nan };

// May consume nothing and return `i` unchanged, so a caller that needs a digit checks for it
// first.
std::size_t skip_digits_underscores(std::string_view s, std::size_t i) {
    while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) {
        ++i;
    }
    return i;
}

// [eE][-+][0-9]+ at i; returns the end, or npos when it does not match.
std::size_t signed_exponent(std::string_view s, std::size_t i) {
    // An exponent takes at least three characters, and its sign is required: "1.5e+3" matches,
    // "1.5e3" does not.
    if (i + 2 >= s.size()) {
        return std::string_view::npos;
    }
    if ((s[i] != 'e' && s[i] != 'E') || (s[i + 1] != '+' && s[i + 1] != '-') || !is_digit(s[i + 2])) {
        return std::string_view::npos;
    }
    i += 2;
    while (i < s.size() && is_digit(s[i])) {
        ++i;
    }
    return i;
}

// [-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)? | \.[0-9][0-9_]*([eE][-+][0-9]+)?
// | [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]* | [-+]?\.(inf|Inf|INF) | \.(nan|NaN|NAN)
FloatForm float_form(std::string_view s) {
    // Tested before the sign is removed because NaN takes none here: "-.nan" is not an implicit
    // float, though "-.inf" is.
    if (s == ".nan" || s == ".NaN" || s == ".NAN") {
        return FloatForm::nan;
    }
    std::string_view rest = skip_sign(s);
    const bool has_sign = rest.size() != s.size();
    if (rest == ".inf" || rest == ".Inf" || rest == ".INF") {
        return FloatForm::inf;
    }
    if (rest.empty()) {
        return FloatForm::none;
    }
    auto exponent_then_end = [&](std::size_t i) {
        if (i == rest.size()) {
            return true;
        }
        // npos never equals the size, so a malformed exponent and trailing characters both fail
        // this one comparison.
        return signed_exponent(rest, i) == rest.size();
    };
    if (rest[0] == '.') {
        // Without digits before the point no sign is allowed: ".5" is a float, "-.5" is not. An
        // explicit !!float still takes "-.5", through loose_decimal.
        if (has_sign || rest.size() < 2 || !is_digit(rest[1])) {
            return FloatForm::none;
        }
        return exponent_then_end(skip_digits_underscores(rest, 2)) ? FloatForm::decimal : FloatForm::none;
    }
    if (!is_digit(rest[0])) {
        return FloatForm::none;
    }
    std::size_t i = skip_digits_underscores(rest, 1);
    if (i < rest.size() && rest[i] == '.') {
        return exponent_then_end(skip_digits_underscores(rest, i + 1)) ? FloatForm::decimal : FloatForm::none;
    }
    std::size_t groups = sexagesimal_groups(rest.substr(i));
    if (groups == 0) {
        return FloatForm::none;
    }
    i += groups;
    // The point is what separates this form from a sexagesimal integer: "1:30" belongs to
    // int_form, "1:30." is a float. No exponent may follow.
    if (i >= rest.size() || rest[i] != '.') {
        return FloatForm::none;
    }
    return skip_digits_underscores(rest, i + 1) == rest.size() ? FloatForm::sexagesimal : FloatForm::none;
}

// A decimal number as a double; strtod under the C locale, so a user locale
// with a decimal comma changes nothing. Overflow gives inf, as YAML loaders do.
double decimal_to_double(const std::string& digits) {
#ifdef _WIN32
    static const _locale_t c_locale = _create_locale(LC_ALL, "C");
    return _strtod_l(digits.c_str(), nullptr, c_locale);
#else
    // Created once, on the first call, and kept for the life of the process; initialisation of a
    // local static is thread-safe.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return strtod_l(digits.c_str(), nullptr, c_locale);
#endif
}

// Expects text that float_form or loose_decimal has accepted, since strtod's end position is not
// checked. The sign is applied by multiplication at the end, which keeps "-0.0" a negative zero.
double float_value(std::string_view s, FloatForm form) {
    bool negative = false;
    const std::string body = without_underscores(skip_sign(s, &negative));
    const double sign = negative ? -1.0 : 1.0;
    switch (form) {
    case FloatForm::nan:
        return std::numeric_limits<double>::quiet_NaN();
    case FloatForm::inf:
        return sign * std::numeric_limits<double>::infinity();
    case FloatForm::decimal:
        return sign * decimal_to_double(body);
    case FloatForm::sexagesimal: {
        double value = 0.0;
        std::string_view rest = body;
        while (!rest.empty()) {
            auto colon = rest.find(':');
            // "1:30.5" gives 1, then 1 * 60 + 30.5 = 90.5. Only the last group can carry the
            // point.
            value = value * 60.0 + decimal_to_double(std::string(rest.substr(0, colon)));
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        }
        return sign * value;
    }
    case FloatForm::none:
        break;
    }
    throw ScalarError("not a float: " + quoted(s));
}

// What an explicit !!float accepts beyond the implicit forms: any decimal
// number, with or without point, exponent sign optional (5, 1e3, 1.5E3).
bool loose_decimal(std::string_view s) {
    std::string_view rest = skip_sign(s);
    std::size_t i = 0;
    bool digits = false;
    if (i < rest.size() && is_digit(rest[i])) {
        i = skip_digits_underscores(rest, i);
        digits = true;
    }
    if (i < rest.size() && rest[i] == '.') {
        // An underscore does not count as a digit, so "._5" is rejected like a lone ".", while
        // "5." passes on the digit before the point.
        if (i + 1 < rest.size() && is_digit(rest[i + 1])) {
            digits = true;
        }
        i = skip_digits_underscores(rest, i + 1);
    }
    if (!digits) {
        return false;
    }
    if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
        ++i;
        if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) {
            ++i;
        }
        if (i == rest.size() || !is_digit(rest[i])) {
            return false;
        }
        while (i < rest.size() && is_digit(rest[i])) {
            ++i;
        }
    }
    return i == rest.size();
}

// Shortens a standard tag for messages, so that the integer tag reads "!!int"; other tags are
// shown in full.
std::string display_tag(std::string_view tag) {
    if (tag.starts_with(TAG_PREFIX)) {
        return "!!" + std::string(tag.substr(TAG_PREFIX.size()));
    }
    return std::string(tag);
}

}  // namespace

// Each test must match the whole text: "yes" gives true, "010" gives 8, "1:30" gives 90 and
// "1:30.5" gives 90.5. Text that matches a form can still throw ScalarError from int_value, for
// instance when it is too long; it does not fall back to text.
LayoutValue resolve_plain(std::string_view text) {
    if (is_null_form(text)) {
        return LayoutValue::null();
    }
    if (auto b = bool_form(text)) {
        return LayoutValue::boolean(*b);
    }
    if (auto form = float_form(text); form != FloatForm::none) {
        return LayoutValue::floating(float_value(text, form));
    }
    if (auto form = int_form(text); form != IntForm::none) {
        return int_value(text, form);
    }
    if (auto stamp = timestamp_value(text)) {
        return *stamp;
    }
    return LayoutValue::text(std::string(text));
}

// The tag decides the type, and text that does not fit it throws instead of becoming text. Tags
// without the standard prefix are refused before the name is looked at.
LayoutValue construct_tagged(std::string_view tag, std::string_view text) {
    const std::string shown = display_tag(tag);
    auto mismatch = [&] { return ScalarError(fmt::format("{} does not fit the tag {}", quoted(text), shown)); };
    if (!tag.starts_with(TAG_PREFIX)) {
        throw ScalarError("unknown tag " + shown);
    }
    const std::string_view name = tag.substr(TAG_PREFIX.size());
    if (name == "str") {
        return LayoutValue::text(std::string(text));
    }
    if (name == "null") {
        if (!is_null_form(text)) {
            throw mismatch();
        }
        return LayoutValue::null();
    }
    if (name == "bool") {
        // Looser than bool_form: with the tag, any mix of case is accepted, such as "yEs".
        const std::string lower = ascii_lower(text);
        if (lower == "yes" || lower == "true" || lower == "on") {
            return LayoutValue::boolean(true);
        }
        if (lower == "no" || lower == "false" || lower == "off") {
            return LayoutValue::boolean(false);
        }
        throw mismatch();
    }
    if (name == "int") {
        const IntForm form = int_form(text);
        if (form == IntForm::none) {
            throw mismatch();
        }
        return int_value(text, form);
    }
    if (name == "float") {
        if (auto form = float_form(text); form != FloatForm::none) {
            return LayoutValue::floating(float_value(text, form));
        }
        bool negative = false;
        // Covers spellings that float_form refuses: other mixes of case, and a sign before ".nan",
        // which is then ignored.
        const std::string body = ascii_lower(skip_sign(text, &negative));
        if (body == ".nan") {
            return LayoutValue::floating(std::numeric_limits<double>::quiet_NaN());
        }
        if (body == ".inf") {
            return LayoutValue::floating((negative ? -1.0 : 1.0) * std::numeric_limits<double>::infinity());
        }
        if (int_form(text) == IntForm::sexagesimal) {
            // "!!float 1:30" is computed as the integer 90 and then converted. integer_text() is
            // used because as_int() would throw for a value beyond 64 bits.
            return LayoutValue::floating(decimal_to_double(int_value(text, IntForm::sexagesimal).integer_text()));
        }
        if (loose_decimal(text)) {
            // The decimal form is passed although float_form returned none: that branch only
            // strips underscores and calls strtod, which also reads "5" and "1e3".
            return LayoutValue::floating(float_value(text, FloatForm::decimal));
        }
        throw mismatch();
    }
    if (name == "timestamp") {
        auto stamp = timestamp_value(text);
        if (!stamp) {
            throw mismatch();
        }
        return *stamp;
    }
    if (name == "seq" || name == "omap" || name == "pairs") {
        throw ScalarError("the tag " + shown + " needs a sequence, not a scalar");
    }
    if (name == "map" || name == "set") {
        throw ScalarError("the tag " + shown + " needs a mapping, not a scalar");
    }
    if (name == "binary") {
        throw ScalarError("binary values (!!binary) are not supported");
    }
    throw ScalarError("unsupported tag " + shown);
}

// "?" is the tag yaml-cpp gives an untagged plain scalar and "!" the one it gives a quoted scalar.
// So plain 5 becomes an integer, while "5" in quotes stays text.
LayoutValue type_scalar(std::string_view tag, std::string_view text) {
    if (tag == "?") {
        return resolve_plain(text);
    }
    if (tag == "!") {
        return LayoutValue::text(std::string(text));
    }
    return construct_tagged(tag, text);
}

}  // namespace orvane::ui::yaml11
