/*
 * Builds and reads the values that make up a layout: null, a scalar, a list or a mapping. The
 * static factories set type_ and the member that goes with it; the typed accessors check type_
 * first and throw through wrong_type on a mismatch. An integer has two representations, int_ when
 * it fits in 64 bits and its digits in text_ when it does not, and an empty text_ tells them
 * apart. to_text() renders a value through append_flow, and equality descends into lists and
 * mappings.
 */
#include "orvane/layout.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

#include "orvane/signed_number.h"

namespace orvane::ui {

LayoutValue::LayoutValue() = default;

LayoutValue LayoutValue::null() { return LayoutValue(); }

LayoutValue LayoutValue::boolean(bool v) {
    LayoutValue out;
    out.type_ = Type::boolean;
    out.bool_ = v;
    return out;
}

LayoutValue LayoutValue::integer(std::int64_t v) {
    LayoutValue out;
    out.type_ = Type::integer;
    out.int_ = v;
    return out;
}

// Accepts an optional '-' and then ASCII digits only; a '+', an underscore or an empty digit part
// throws std::invalid_argument. The result is canonical, so "007" and "7" give equal values.
LayoutValue LayoutValue::integer_from_decimal(std::string_view decimal) {
    const bool negative = decimal.starts_with('-');
    std::string_view digits = decimal.substr(negative ? 1 : 0);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw std::invalid_argument("not a decimal integer: '" + std::string(decimal) + "'");
    }
    // Drops leading zeros but keeps the last digit: "007" becomes "7", and "000", where the search
    // finds nothing, becomes "0".
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
    // Within 64 bits when it has fewer digits than 2^63 or, with as many, is
    // not beyond it: compare as text, digit by digit.
    constexpr std::string_view INT64_LIMIT = "9223372036854775808";  // 2^63
    // Text order equals numeric order here only because both sides have the same length and no
    // leading zeros. At exactly 2^63 the sign decides: -9223372036854775808 fits,
    // 9223372036854775808 does not.
    const int against_limit = digits.size() != INT64_LIMIT.size()
                                  ? (digits.size() < INT64_LIMIT.size() ? -1 : 1)
                                  : digits.compare(INT64_LIMIT);
    if (against_limit < 0 || (against_limit == 0 && negative)) {
        std::uint64_t magnitude = 0;
        for (char c : digits) {
            magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
        }
        // The magnitude travels unsigned because 2^63, which is valid with a minus sign, has no
        // positive std::int64_t.
        return integer(signed_int64(negative, magnitude));
    }
    LayoutValue out;
    out.type_ = Type::integer;
    // A non-empty text_ is the mark of an integer beyond 64 bits; fits_int64(), as_int(),
    // is_empty() and equality depend on it. int_ is left unset.
    out.text_ = (negative ? "-" : "") + std::string(digits);
    return out;
}

LayoutValue LayoutValue::floating(double v) {
    LayoutValue out;
    out.type_ = Type::floating;
    out.double_ = v;
    return out;
}

LayoutValue LayoutValue::text(std::string v) {
    LayoutValue out;
    out.type_ = Type::text;
    out.text_ = std::move(v);
    return out;
}

// The caller must pass the canonical spelling: nothing is checked here, and equality compares the
// characters.
LayoutValue LayoutValue::date(std::string canonical) {
    LayoutValue out;
    out.type_ = Type::date;
    out.text_ = std::move(canonical);
    return out;
}

LayoutValue LayoutValue::timestamp(std::string canonical) {
    LayoutValue out;
    out.type_ = Type::timestamp;
    out.text_ = std::move(canonical);
    return out;
}

LayoutValue LayoutValue::list(List items) {
    LayoutValue out;
    out.type_ = Type::list;
    // The items sit behind a pointer to const, so values can share one list without one changing
    // it for another; shared_node() exposes that identity.
    out.list_ = std::make_shared<const List>(std::move(items));
    return out;
}

LayoutValue LayoutValue::mapping(Mapping entries) {
    LayoutValue out;
    out.type_ = Type::mapping;
    out.mapping_ = std::make_shared<const Mapping>(std::move(entries));
    return out;
}

namespace {

[[noreturn]] void wrong_type(const LayoutValue& v, const char* wanted) {
    throw std::logic_error(fmt::format("layout value is a {}, not a {}", v.type_name(), wanted));
}

}  // namespace

bool LayoutValue::as_bool() const {
    if (type_ != Type::boolean) {
        wrong_type(*this, "bool");
    }
    return bool_;
}

// Throws std::out_of_range for an integer held as digits, so ask fits_int64() first or use
// integer_text(), which handles both representations.
std::int64_t LayoutValue::as_int() const {
    if (type_ != Type::integer) {
        wrong_type(*this, "int");
    }
    if (!text_.empty()) {
        throw std::out_of_range("integer " + text_ + " does not fit in 64 bits");
    }
    return int_;
}

bool LayoutValue::fits_int64() const {
    if (type_ != Type::integer) {
        wrong_type(*this, "int");
    }
    return text_.empty();
}

std::string LayoutValue::integer_text() const {
    if (type_ != Type::integer) {
        wrong_type(*this, "int");
    }
    return text_.empty() ? std::to_string(int_) : text_;
}

// Does not convert: an integer value throws here, even one that a double could hold.
double LayoutValue::as_double() const {
    if (type_ != Type::floating) {
        wrong_type(*this, "double");
    }
    return double_;
}

const std::string& LayoutValue::as_text() const {
    if (type_ != Type::text && type_ != Type::date && type_ != Type::timestamp) {
        wrong_type(*this, "str");
    }
    return text_;
}

const LayoutValue::List& LayoutValue::as_list() const {
    if (type_ != Type::list) {
        wrong_type(*this, "list");
    }
    return *list_;
}

const LayoutValue::Mapping& LayoutValue::as_mapping() const {
    if (type_ != Type::mapping) {
        wrong_type(*this, "mapping");
    }
    return *mapping_;
}

// Searches in order and returns the first match, or null for a missing key or a value that is not
// a mapping. Only text keys can match, so "1" does not find the integer key 1. The pointer refers
// into the mapping and must not outlive it.
const LayoutValue* LayoutValue::get(const std::string& key) const {
    if (type_ != Type::mapping) {
        return nullptr;
    }
    for (const auto& [k, v] : *mapping_) {
        if (k.type_ == Type::text && k.text_ == key) {
            return &v;
        }
    }
    return nullptr;
}

// Treats false, zero, empty text and empty collections like null. Dates and timestamps are never
// empty, and neither is NaN, which does not compare equal to 0.0.
bool LayoutValue::is_empty() const {
    switch (type_) {
    case Type::null:
        return true;
    case Type::boolean:
        return !bool_;
    case Type::integer:
        // int_ alone cannot decide: an integer beyond 64 bits never sets it, so its digits must be
        // ruled out first.
        return text_.empty() && int_ == 0;
    case Type::floating:
        return double_ == 0.0;
    case Type::text:
        return text_.empty();
    case Type::list:
        return list_->empty();
    case Type::mapping:
        return mapping_->empty();
    case Type::date:
    case Type::timestamp:
        return false;
    }
    return false;
}

namespace {

// Flow forms of self-referencing alias trees can be astronomically long; a
// message or a field needs only the start.
constexpr std::size_t MAX_FLOW_TEXT = 64 * 1024;

std::string double_text(double v) {
    if (std::isnan(v)) {
        return "nan";
    }
    if (std::isinf(v)) {
        return v > 0 ? "inf" : "-inf";
    }
    // fmt gives the shortest text that reads back as the same double. 1e20 comes out with an
    // exponent and stays as it is.
    std::string s = fmt::format("{}", v);
    // 5.0 rather than 5, so a double never reads as an int.
    if (s.find_first_of(".e") == std::string::npos) {
        s += ".0";
    }
    return s;
}

void append_quoted(std::string& out, const std::string& s) {
    out += '"';
    for (char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative,
            // count as below 0x20 and be escaped. With it, bytes from 0x80 up pass through
            // unchanged.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

// Returns false once the budget is spent.
bool append_flow(std::string& out, const LayoutValue& v, bool nested) {
    // The budget is tested on entry to each value, not while a scalar is appended, so the result
    // can run past the limit by the last scalar and its punctuation.
    if (out.size() > MAX_FLOW_TEXT) {
        return false;
    }
    switch (v.type()) {
    case LayoutValue::Type::text:
        // Inside a collection text is quoted, so a comma or bracket in it cannot pass for
        // structure, and "5" differs from 5.
        if (nested) {
            append_quoted(out, v.as_text());
        } else {
            out += v.as_text();
        }
        return true;
    case LayoutValue::Type::list: {
        out += '[';
        bool first = true;
        for (const auto& item : v.as_list()) {
            if (!first) {
                out += ", ";
            }
            first = false;
            // Once the budget is spent, each level returns at once without its closing bracket;
            // to_text() marks the cut with "...".
            if (!append_flow(out, item, true)) {
                return false;
            }
        }
        out += ']';
        return true;
    }
    case LayoutValue::Type::mapping: {
        out += '{';
        bool first = true;
        for (const auto& [key, value] : v.as_mapping()) {
            if (!first) {
                out += ", ";
            }
            first = false;
            if (!append_flow(out, key, true)) {
                return false;
            }
            out += ": ";
            if (!append_flow(out, value, true)) {
                return false;
            }
        }
        out += '}';
        return true;
    }
    case LayoutValue::Type::null:
        out += "null";
        return true;
    case LayoutValue::Type::boolean:
        out += v.as_bool() ? "true" : "false";
        return true;
    case LayoutValue::Type::integer:
        out += v.integer_text();
        return true;
    case LayoutValue::Type::floating:
        out += double_text(v.as_double());
        return true;
    case LayoutValue::Type::date:
    case LayoutValue::Type::timestamp:
        out += v.as_text();
        return true;
    }
    return true;
}

}  // namespace

std::string LayoutValue::to_text() const {
    // Text on its own is returned whole: neither quoting nor the length limit applies.
    if (type_ == Type::text) {
        return text_;
    }
    std::string out;
    if (!append_flow(out, *this, false)) {
        out += "...";
    }
    return out;
}

const char* LayoutValue::type_name(Type type) {
    switch (type) {
    case Type::null:
        return "null";
    case Type::boolean:
        return "bool";
    case Type::integer:
        return "int";
    case Type::floating:
        return "double";
    case Type::text:
        return "str";
    case Type::date:
        return "date";
    case Type::timestamp:
        return "timestamp";
    case Type::list:
        return "list";
    case Type::mapping:
        return "mapping";
    }
    return "unknown";
}

bool operator==(const LayoutValue& a, const LayoutValue& b) {
    // There is no conversion between types: the integer 1 differs from the double 1.0, and a date
    // differs from text with the same characters.
    if (a.type_ != b.type_) {
        return false;
    }
    switch (a.type_) {
    case LayoutValue::Type::null:
        return true;
    case LayoutValue::Type::boolean:
        return a.bool_ == b.bool_;
    case LayoutValue::Type::integer:
        // Both canonical: a value within 64 bits never has digits of its own.
        return a.int_ == b.int_ && a.text_ == b.text_;
    case LayoutValue::Type::floating:
        // Follows IEEE rules: NaN is unequal to itself, and 0.0 equals -0.0.
        return a.double_ == b.double_;
    case LayoutValue::Type::text:
    case LayoutValue::Type::date:
    case LayoutValue::Type::timestamp:
        return a.text_ == b.text_;
    case LayoutValue::Type::list:
        // Two values that share one list are equal without a walk through it; otherwise the items
        // are compared, which comes back to this operator.
        return a.list_ == b.list_ || *a.list_ == *b.list_;
    case LayoutValue::Type::mapping:
        return a.mapping_ == b.mapping_ || *a.mapping_ == *b.mapping_;
    }
    return false;
}

// Gives an identity for lists and mappings: equal pointers mean the same shared children, not
// merely equal ones. Scalars give null.
const void* LayoutValue::shared_node() const {
    if (type_ == Type::list) {
        return list_.get();
    }
    if (type_ == Type::mapping) {
        return mapping_.get();
    }
    return nullptr;
}

}  // namespace orvane::ui
