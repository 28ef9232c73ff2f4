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

namespace orvane::ui::yaml11 {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
    if (is_digit(c)) {
        return c - '0';
    }
    return (c | 0x20) - 'a' + 10;
}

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

std::string_view skip_sign(std::string_view s, bool* negative = nullptr) {
    if (negative != nullptr) {
        *negative = !s.empty() && s[0] == '-';
    }
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        s.remove_prefix(1);
    }
    return s;
}

// ---- null and bool ------------------------------------------------------

bool is_null_form(std::string_view s) {
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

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
    return groups > 0 && i + groups == rest.size() ? IntForm::sexagesimal : IntForm::none;
}

// A whole number of any size in base 10^9, lowest limb first: enough to turn
// a number written in another base into its decimal digits.
class Magnitude {
public:
    // value = value * factor + addend; factor and addend at most 10^9.
    void multiply_add(std::uint32_t factor, std::uint32_t addend) {
        std::uint64_t carry = addend;
        for (auto& limb : limbs_) {
            const std::uint64_t v = std::uint64_t{limb} * factor + carry;
            limb = static_cast<std::uint32_t>(v % BASE);
            carry = v / BASE;
        }
        for (; carry > 0; carry /= BASE) {
            limbs_.push_back(static_cast<std::uint32_t>(carry % BASE));
        }
    }
    void push_decimal(std::string_view digits) {
        while (!digits.empty()) {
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
        for (auto it = limbs_.rbegin() + 1; it != limbs_.rend(); ++it) {
            out += fmt::format("{:09}", *it);
        }
        return out;
    }

private:
    static constexpr std::uint64_t BASE = 1'000'000'000;
    std::vector<std::uint32_t> limbs_;
};

LayoutValue int_value(std::string_view s, IntForm form) {
    bool negative = false;
    const std::string digits = without_underscores(skip_sign(s, &negative));
    const std::string sign = negative ? "-" : "";
    if (form == IntForm::none) {
        throw ScalarError("not an integer: " + quoted(s));
    }
    if (form == IntForm::decimal) {
        return LayoutValue::integer_from_decimal(sign + digits);
    }
    if (s.size() > MAX_INTEGER_CHARACTERS) {
        throw ScalarError(fmt::format("integer {}... is longer than {} characters", quoted(s.substr(0, 20)),
                                      MAX_INTEGER_CHARACTERS));
    }
    Magnitude m;
    auto read = [&](std::string_view d, unsigned base) {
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
        read(digits, 8);
        break;
    case IntForm::sexagesimal: {
        std::string_view rest = digits;
        const auto colon = rest.find(':');
        m.push_decimal(rest.substr(0, colon));
        rest.remove_prefix(colon);
        while (!rest.empty()) {
            rest.remove_prefix(1);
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

std::size_t skip_digits_underscores(std::string_view s, std::size_t i) {
    while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) {
        ++i;
    }
    return i;
}

// [eE][-+][0-9]+ at i; returns the end, or npos when it does not match.
std::size_t signed_exponent(std::string_view s, std::size_t i) {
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
        return signed_exponent(rest, i) == rest.size();
    };
    if (rest[0] == '.') {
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
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return strtod_l(digits.c_str(), nullptr, c_locale);
#endif
}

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

// ---- timestamp ----------------------------------------------------------

struct Stamp {
    int year = 0, month = 0, day = 0;
    bool has_time = false;
    int hour = 0, minute = 0, second = 0;
    std::string fraction;
    enum class Zone { none, utc, offset } zone = Zone::none;
    char zone_sign = '+';
    int zone_hour = 0, zone_minute = 0;
};

class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}
    bool at_end() const { return i_ == s_.size(); }
    bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
    bool take(char c) {
        if (peek(c)) {
            ++i_;
            return true;
        }
        return false;
    }
    // min..max digits, as a number; nullopt when fewer than min.
    std::optional<int> number(std::size_t min, std::size_t max) {
        std::size_t start = i_;
        int value = 0;
        while (i_ < s_.size() && i_ - start < max && is_digit(s_[i_])) {
            value = value * 10 + (s_[i_] - '0');
            ++i_;
        }
        if (i_ - start < min) {
            return std::nullopt;
        }
        return value;
    }
    std::string digits() {
        std::size_t start = i_;
        while (i_ < s_.size() && is_digit(s_[i_])) {
            ++i_;
        }
        return std::string(s_.substr(start, i_ - start));
    }
    std::size_t skip_blanks() {
        std::size_t start = i_;
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) {
            ++i_;
        }
        return i_ - start;
    }
    std::size_t position() const { return i_; }
    void rewind(std::size_t i) { i_ = i; }
    char current() const { return i_ < s_.size() ? s_[i_] : '\0'; }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// [0-9]{4}-[0-9]{2}-[0-9]{2}
// | [0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt]|[ \t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\.[0-9]*)?
//   ([ \t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?
std::optional<Stamp> timestamp_form(std::string_view s) {
    Stamp t;
    Scanner in(s);
    auto year = in.number(4, 4);
    if (!year || !in.take('-')) {
        return std::nullopt;
    }
    const std::size_t month_start = in.position();
    auto month = in.number(1, 2);
    if (!month || !in.take('-')) {
        return std::nullopt;
    }
    const bool two_digit_month = in.position() - month_start == 3;
    const std::size_t day_start = in.position();
    auto day = in.number(1, 2);
    if (!day) {
        return std::nullopt;
    }
    t.year = *year;
    t.month = *month;
    t.day = *day;
    if (in.at_end()) {
        if (!two_digit_month || in.position() - day_start != 2) {
            return std::nullopt;
        }
        return t;
    }
    if (!in.take('T') && !in.take('t') && in.skip_blanks() == 0) {
        return std::nullopt;
    }
    auto hour = in.number(1, 2);
    if (!hour || !in.take(':')) {
        return std::nullopt;
    }
    auto minute = in.number(2, 2);
    if (!minute || !in.take(':')) {
        return std::nullopt;
    }
    auto second = in.number(2, 2);
    if (!second) {
        return std::nullopt;
    }
    t.has_time = true;
    t.hour = *hour;
    t.minute = *minute;
    t.second = *second;
    if (in.take('.')) {
        t.fraction = in.digits();
    }
    const std::size_t before_zone = in.position();
    in.skip_blanks();
    if (in.take('Z')) {
        t.zone = Stamp::Zone::utc;
    } else if (in.peek('+') || in.peek('-')) {
        t.zone_sign = in.current();
        in.take(t.zone_sign);
        auto zone_hour = in.number(1, 2);
        if (!zone_hour) {
            return std::nullopt;
        }
        t.zone = Stamp::Zone::offset;
        t.zone_hour = *zone_hour;
        if (in.take(':')) {
            auto zone_minute = in.number(2, 2);
            if (!zone_minute) {
                return std::nullopt;
            }
            t.zone_minute = *zone_minute;
        }
    } else {
        in.rewind(before_zone);
    }
    if (!in.at_end()) {
        return std::nullopt;
    }
    return t;
}

int days_in_month(int year, int month) {
    static constexpr std::array<int, 12> DAYS = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : DAYS[static_cast<std::size_t>(month - 1)];
}

LayoutValue stamp_value(const Stamp& t, std::string_view original) {
    auto invalid = [&](const char* what) {
        return ScalarError(fmt::format("invalid date {}: {}", quoted(original), what));
    };
    if (t.year < 1) {
        throw invalid("year 0 does not exist");
    }
    if (t.month < 1 || t.month > 12) {
        throw invalid("month must be in 1..12");
    }
    if (t.day < 1 || t.day > days_in_month(t.year, t.month)) {
        throw invalid("day is out of range for month");
    }
    std::string text = fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
    if (!t.has_time) {
        return LayoutValue::date(std::move(text));
    }
    if (t.hour > 23) {
        throw invalid("hour must be in 0..23");
    }
    if (t.minute > 59) {
        throw invalid("minute must be in 0..59");
    }
    if (t.second > 59) {
        throw invalid("second must be in 0..59");
    }
    text += fmt::format("T{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
    std::string fraction = t.fraction;
    while (!fraction.empty() && fraction.back() == '0') {
        fraction.pop_back();
    }
    if (!fraction.empty()) {
        text += "." + fraction;
    }
    switch (t.zone) {
    case Stamp::Zone::none:
        break;
    case Stamp::Zone::utc:
        text += "Z";
        break;
    case Stamp::Zone::offset:
        if (t.zone_hour > 23 || t.zone_minute > 59) {
            throw invalid("time zone offset must be less than 24 hours");
        }
        text += fmt::format("{}{:02}:{:02}", t.zone_sign, t.zone_hour, t.zone_minute);
        break;
    }
    return LayoutValue::timestamp(std::move(text));
}

std::string display_tag(std::string_view tag) {
    if (tag.starts_with(TAG_PREFIX)) {
        return "!!" + std::string(tag.substr(TAG_PREFIX.size()));
    }
    return std::string(tag);
}

}  // namespace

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
    if (auto stamp = timestamp_form(text)) {
        return stamp_value(*stamp, text);
    }
    return LayoutValue::text(std::string(text));
}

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
        const std::string body = ascii_lower(skip_sign(text, &negative));
        if (body == ".nan") {
            return LayoutValue::floating(std::numeric_limits<double>::quiet_NaN());
        }
        if (body == ".inf") {
            return LayoutValue::floating((negative ? -1.0 : 1.0) * std::numeric_limits<double>::infinity());
        }
        if (int_form(text) == IntForm::sexagesimal) {
            return LayoutValue::floating(decimal_to_double(int_value(text, IntForm::sexagesimal).integer_text()));
        }
        if (loose_decimal(text)) {
            return LayoutValue::floating(float_value(text, FloatForm::decimal));
        }
        throw mismatch();
    }
    if (name == "timestamp") {
        auto stamp = timestamp_form(text);
        if (!stamp) {
            throw mismatch();
        }
        return stamp_value(*stamp, text);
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
