/*
 * Turns a widget's raw value into a typed parameter, and a list of chosen paths into text that the
 * list conversion reads back. A converter first takes its kind of value out of the variant and
 * throws ConversionError on finding the other kind. Number texts are stripped of white space and
 * split from their sign, and the whole rest must match before a number is computed. Lists run
 * through a JSON event parser that rebuilds the tree itself. Apart from constants built on first
 * use, no state outlives a call.
 */
#include "orvane/converters.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <locale.h>
#include <nlohmann/json.hpp>
#include <utf8.h>

#include "orvane/signed_number.h"

namespace orvane::ui {
namespace {

// The reference points into `value`, so it lasts only as long as the caller's variant. `target`
// serves the error message alone.
const std::string& text_of(const ReadValue& value, const char* target) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    throw ConversionError(fmt::format("cannot convert a checked state to {}", target));
}

struct CodePoint {
    char32_t value;
    std::size_t length;  // bytes
};

// The character starting at s[i]; nullopt where the bytes there are not UTF-8.
std::optional<CodePoint> code_point_at(std::string_view s, std::size_t i) {
    auto it = s.begin() + static_cast<std::ptrdiff_t>(i);
    try {
        const char32_t value = utf8::next(it, s.end());
        // The iterator now stands after the character, so its offset less i is the encoded length:
        // U+00A0 (C2 A0) at i = 3 leaves it at 5, giving 2.
        return CodePoint{value, static_cast<std::size_t>(it - s.begin()) - i};
    } catch (const utf8::exception&) {
        return std::nullopt;
    }
}

// ASCII white space plus the Unicode spaces and line separators, as a user
// may paste them; the length in bytes of the one at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
    switch (s[i]) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
        return 1;
    default:
        break;
    }
    const auto cp = code_point_at(s, i);
    // The switch has settled the one-byte spaces. A lone byte 0x85 is not valid UTF-8 and also
    // gives 0; only the pair C2 85 counts as U+0085.
    if (!cp || cp->length == 1) {
        return 0;
    }
    const char32_t c = cp->value;
    const bool space = c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
                       c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
    return space ? cp->length : 0;
}

// Scans forwards even for the trailing space, because characters vary in length: `end` moves only
// past a character that is no space, so inner spaces stay. " a b " gives start 1 and end 4, hence
// "a b"; a text of spaces alone leaves end at start and gives an empty view. A byte that is not
// UTF-8 counts as one non-space character.
std::string_view strip(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        const std::size_t n = space_at(s, start);
        if (n == 0) {
            break;
        }
        start += n;
    }
    std::size_t end = start;
    for (std::size_t i = start; i < s.size();) {
        if (const std::size_t n = space_at(s, i); n > 0) {
            i += n;
            continue;
        }
        const auto cp = code_point_at(s, i);
        i += cp ? cp->length : 1;
        end = i;
    }
    return s.substr(start, end - start);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores between them, from s[i]; returns the end
// (i itself when there is no digit).
std::size_t digit_run(std::string_view s, std::size_t i) {
    if (i >= s.size() || !is_digit(s[i])) {
        return i;
    }
    ++i;
    // An underscore is taken only together with the digit after it: "1_000" ends at 5, while
    // "1__0" and "1_" end at 1 and leave a rest that the callers reject.
    while (i < s.size()) {
        if (is_digit(s[i])) {
            ++i;
        } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1])) {
            i += 2;
        } else {
            break;
        }
    }
    return i;
}

std::string without_underscores(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c != '_') {
            out += c;
        }
    }
    return out;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Only `a` is folded, and only its ASCII letters, so `b` must be given in lower case.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] | 0x20) : a[i];
        if (x != b[i]) {
            return false;
        }
    }
    return true;
}

void append_escaped(std::string& out, char32_t c) {
    switch (c) {
    case '"':
        out += "\\\"";
        return;
    case '\\':
        out += "\\\\";
        return;
    case '\b':
        out += "\\b";
        return;
    case '\f':
        out += "\\f";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    default:
        break;
    }
    if (c >= 0x20 && c < 0x7F) {
        out += static_cast<char>(c);
    } else if (c < 0x10000) {
        out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
    } else {
        const char32_t v = c - 0x10000;
        out += fmt::format("\\u{:04x}\\u{:04x}", static_cast<std::uint32_t>(0xD800 + (v >> 10)),
                           static_cast<std::uint32_t>(0xDC00 + (v & 0x3FF)));
    }
}

}  // namespace

ParamValue convert_integer(const ReadValue& value) {
    const std::string& text = text_of(value, "int");
    const auto [negative, digits] = split_sign(strip(text));
    const std::size_t end = digit_run(digits, 0);
    if (end == 0 || end != digits.size()) {
        throw ConversionError("invalid literal for int: " + quoted(text));
    }
    const std::uint64_t limit = int64_magnitude_limit(negative);
    std::uint64_t magnitude = 0;
    for (char c : digits) {
        if (c == '_') {
            continue;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the sum can neither pass the limit nor wrap. With a limit
        // of 9223372036854775807 and magnitude 922337203685477580, a 7 gives exactly that bound
        // and passes; an 8 lowers the bound by one and fails.
        if (magnitude > (limit - digit) / 10) {
            throw ConversionError("integer out of the 64-bit range: " + quoted(text));
        }
        magnitude = magnitude * 10 + digit;
    }
    return signed_int64(negative, magnitude);
}

ParamValue convert_double(const ReadValue& value) {
    const std::string& text = text_of(value, "double");
    const auto [negative, body] = split_sign(strip(text));
    const double sign = negative ? -1.0 : 1.0;
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
        return sign * std::numeric_limits<double>::infinity();
    }
    if (equals_ignoring_case(body, "nan")) {
        // copysign sets the sign bit directly, since the sign of a NaN that comes out of a
        // multiplication is not dependable.
        return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
    }
    const auto fail = [&] { return ConversionError("could not convert string to double: " + quoted(text)); };
    std::size_t j = digit_run(body, 0);
    // Digits on either side of the point are enough: "5." and ".5" pass, "." alone fails.
    bool mantissa_digits = j > 0;
    if (j < body.size() && body[j] == '.') {
        const std::size_t fraction_end = digit_run(body, j + 1);
        mantissa_digits = mantissa_digits || fraction_end > j + 1;
        j = fraction_end;
    }
    if (!mantissa_digits) {
        throw fail();
    }
    if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
        std::size_t k = j + 1;
        if (k < body.size() && (body[k] == '+' || body[k] == '-')) {
            ++k;
        }
        const std::size_t exponent_end = digit_run(body, k);
        if (exponent_end == k) {
            throw fail();
        }
        j = exponent_end;
    }
    // This keeps strtod's wider syntax out: "0x10" stops after the 0 and fails here, although
    // strtod would read it as hexadecimal.
    if (j != body.size()) {
        throw fail();
    }
    // The C locale, so a user locale with a decimal comma changes nothing;
    // overflow gives inf.
#ifdef _WIN32
    static const _locale_t c_locale = _create_locale(LC_ALL, "C");
    return sign * _strtod_l(without_underscores(body).c_str(), nullptr, c_locale);
#else
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // strtod would stop at the first underscore, so they are removed first. Multiplying by the
    // sign also keeps a negative zero: "-0" gives -0.0.
    return sign * strtod_l(without_underscores(body).c_str(), nullptr, c_locale);
#endif
}

// The content is not interpreted: "false", "0" and a single space all give true.
ParamValue convert_bool_text(const ReadValue& value) { return !text_of(value, "bool").empty(); }

ParamValue convert_text(const ReadValue& value) { return text_of(value, "str"); }

ParamValue convert_checked(const ReadValue& value) {
    if (const auto* checked = std::get_if<bool>(&value)) {
        return *checked;
    }
    throw ConversionError("expected a checked state, not a text");
}

namespace {

// Builds the list as json::parse does, but stops at an integer beyond 64
// bits, which the parser would otherwise turn into a rounded double. Written
// on the public SAX interface, which stays the same across library versions.
class ExactListParser : public nlohmann::json_sax<nlohmann::json> {
public:
    // Keeps a reference to `root`, which must outlive the parser and is filled in as events
    // arrive.
    explicit ExactListParser(nlohmann::json& root) : root_(root) {}

    bool null() override { return add(nullptr); }
    bool boolean(bool value) override { return add(value); }
    bool number_integer(number_integer_t value) override { return add(value); }
    bool number_unsigned(number_unsigned_t value) override { return add(value); }
    bool number_float(number_float_t value, const string_t& text) override {
        // The parser falls back to a double for an integer too large for its 64-bit types, and the
        // literal then has neither point nor exponent. 18446744073709551616 stops the parse here,
        // while 1.5 and 1e3 go on as doubles.
        if (text.find_first_of(".eE") == std::string::npos) {
            wide_integer = text;
            return false;
        }
        return add(value);
    }
    bool string(string_t& value) override { return add(std::move(value)); }
    bool binary(binary_t& value) override { return add(nlohmann::json::binary(std::move(value))); }
    bool start_object(std::size_t) override { return open(nlohmann::json::object()); }
    // One key is enough at any depth: the value's event follows at once and place() uses the key
    // before a nested object can overwrite it.
    bool key(string_t& key) override {
        key_ = std::move(key);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(nlohmann::json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) override {
        this->error = error.what();
        return false;
    }

    std::optional<std::string> wide_integer;
    std::optional<std::string> error;  // the parser's message, as json::parse would throw it

private:
    // Puts `value` where the parser stands: the root, the next element of
    // the open array, or the open object's member under the last key (a later
    // duplicate replaces the earlier value).
    nlohmann::json& place(nlohmann::json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return root_;
        }
        nlohmann::json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return parent.back();
        }
        nlohmann::json& member = parent[key_];
        member = std::move(value);
        return member;
    }
    // The result true tells the parser to go on; false, as number_float and parse_error return it,
    // ends the parse.
    bool add(nlohmann::json value) {
        place(std::move(value));
        return true;
    }
    bool open(nlohmann::json container) {
        // The pointer must be to the container's place in the tree, where its elements will go,
        // not to the parameter, which is gone on return.
        open_.push_back(&place(std::move(container)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    nlohmann::json& root_;
    // The containers being filled, innermost last. Only the innermost one
    // grows, so the pointers to the outer ones stay valid.
    std::vector<nlohmann::json*> open_;
    std::string key_;
};

// The reason of a parser's message, without its "[json.exception...]" tag
// and, for a syntax error, without the position, which counts the added "[".
std::string_view parse_failure_reason(std::string_view reason) {
    if (reason.starts_with("[json.exception.")) {
        reason.remove_prefix(std::min(reason.size(), reason.find("] ") + 2));
    }
    if (reason.starts_with("parse error")) {
        if (const auto colon = reason.find(": "); colon != std::string_view::npos) {
            reason.remove_prefix(colon + 2);
        }
    }
    return reason;
}

}  // namespace

ParamValue convert_json_list(const ReadValue& value) {
    const std::string& text = text_of(value, "list");
    nlohmann::json parsed;
    ExactListParser parser(parsed);
    // The parser also demands the end of input after the array, so "1], [2" fails although its
    // brackets balance once wrapped.
    const bool parsed_whole = nlohmann::json::sax_parse("[" + text + "]", &parser);
    // A refused integer ends the parse without a parse_error event, so it has to be looked for
    // separately. `parsed` may hold a partial list by then, and each failure throws before it is
    // used.
    if (parser.wide_integer) {
        throw ConversionError(fmt::format("invalid JSON list {}: the integer {} does not fit in 64 bits",
                                          quoted(text), *parser.wide_integer));
    }
    if (parser.error) {
        // A syntax error or a number beyond double's range.
        throw ConversionError(
            fmt::format("invalid JSON list {}: {}", quoted(text), parse_failure_reason(*parser.error)));
    }
    if (!parsed_whole || !parsed.is_array()) {
        throw ConversionError("invalid JSON list " + quoted(text));
    }
    // Names the alternative outright, because json converts implicitly to and from many types and
    // could leave the variant's choice ambiguous.
    return ParamValue(std::in_place_type<nlohmann::json>, std::move(parsed));
}

const std::map<std::string, Converter>& possible_input_types() {
    static const std::map<std::string, Converter> TYPES = {
        {"int", convert_integer}, {"double", convert_double}, {"float", convert_double},
        {"bool", convert_bool_text}, {"str", convert_text},   {"string", convert_text},
    };
    return TYPES;
}

std::string file_list_text(const std::vector<std::string>& paths) {
    std::string out = "[";
    for (std::size_t n = 0; n < paths.size(); ++n) {
        if (n > 0) {
            out += ", ";
        }
        // Must come before the decoding loop: the unchecked iterator does no validation and could
        // run past the end on a truncated sequence.
        const std::string path = utf8::replace_invalid(paths[n], 0xFFFD);
        out += '"';
        for (auto it = path.begin(); it != path.end();) {
            append_escaped(out, utf8::unchecked::next(it));
        }
        out += '"';
    }
    out += ']';
    // Trimming stops at the quotes around the first and last path, so brackets within a path
    // survive: one path /x[1] gives "/x[1]" in its quotes. Without paths the text is just "[]",
    // nothing is found and the result is empty.
    const std::size_t first = out.find_first_not_of("[]");
    if (first == std::string::npos) {
        return {};
    }
    return out.substr(first, out.find_last_not_of("[]") - first + 1);
}

}  // namespace orvane::ui
