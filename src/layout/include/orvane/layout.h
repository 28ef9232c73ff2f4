#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The layout file's data model and reader: YAML parsed by yaml-cpp, plain
// scalars typed by the YAML 1.1 rules. Qt-free, so a runner without a window
// reads layouts too.
namespace orvane::ui {

// A value read from the layout file.
class LayoutValue {
public:
    enum class Type { null, boolean, integer, floating, text, date, timestamp, list, mapping };
    using List = std::vector<LayoutValue>;
    // Keys in the order first seen, keys merged in with << ahead of the
    // mapping's own; a later duplicate key has replaced the earlier value.
    using Mapping = std::vector<std::pair<LayoutValue, LayoutValue>>;

    LayoutValue();  // null
    static LayoutValue null();
    static LayoutValue boolean(bool v);
    static LayoutValue integer(std::int64_t v);
    // A whole number of any size, given in decimal: an optional "-", then
    // digits. Leading zeros are dropped; a value that fits in 64 bits is the
    // same as integer(v). Throws std::invalid_argument for any other text.
    static LayoutValue integer_from_decimal(std::string_view decimal);
    static LayoutValue floating(double v);
    static LayoutValue text(std::string v);
    // Date or timestamp, kept as its canonical text: a date as YYYY-MM-DD, a
    // timestamp as YYYY-MM-DDTHH:MM:SS, then .fraction (trailing zeros
    // dropped) when non-zero, then Z or +HH:MM / -HH:MM when it has a zone.
    static LayoutValue date(std::string canonical);
    static LayoutValue timestamp(std::string canonical);
    static LayoutValue list(List items);
    static LayoutValue mapping(Mapping entries);

    Type type() const { return type_; }
    bool is_null() const { return type_ == Type::null; }

    // Reading a value as another type throws std::logic_error.
    bool as_bool() const;            // only for boolean
    // Only for an integer that fits in 64 bits; std::out_of_range for a
    // larger one.
    std::int64_t as_int() const;
    bool fits_int64() const;         // only for integer
    std::string integer_text() const;  // only for integer: exact, in decimal
    double as_double() const;        // only for floating
    const std::string& as_text() const;  // text, date, timestamp
    const List& as_list() const;
    const Mapping& as_mapping() const;

    // The value under a text key of a mapping; nullptr when absent (or when
    // this is not a mapping).
    const LayoutValue* get(const std::string& key) const;

    // Empty as optional keys count it: null, "", 0, 0.0, false, [] and {}.
    bool is_empty() const;

    // The text form used in messages and shown in fields: a text unchanged;
    // null, true, false; an int in decimal, every digit of it; a double in its shortest
    // round-trip form, always with a point or exponent (1.5, 5.0, 1e+20, inf,
    // -inf, nan); a date or timestamp in its canonical form; a list or mapping
    // in flow form with texts inside it in JSON quotes, e.g.
    // [1, "a", null] and {"key": [true, 2.5]}. A flow form beyond 64 KiB is
    // cut and ends in "...".
    std::string to_text() const;

    // The type's name as used in messages: null, bool, int, double, str,
    // date, timestamp, list, mapping (the same names ParameterSet uses for
    // its values).
    static const char* type_name(Type type);
    const char* type_name() const { return type_name(type_); }

    // Same type and value: 1 and 1.0 differ, mappings compare in order.
    friend bool operator==(const LayoutValue& a, const LayoutValue& b);

    // The list or mapping that this value shares with its copies (an alias
    // refers to the same one); nullptr for a scalar.
    const void* shared_node() const;

private:
    Type type_ = Type::null;
    bool bool_ = false;
    std::int64_t int_ = 0;
    double double_ = 0.0;
    std::string text_;  // also the digits of an integer beyond 64 bits
    std::shared_ptr<const List> list_;
    std::shared_ptr<const Mapping> mapping_;
};

// The layout file cannot be read: it does not exist, cannot be opened or
// decoded, or the YAML reader rejects it. what() is the complete message.
class LayoutReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A YAML document the reader rejects; what() is the reader's message, naming
// line and column.
class YamlSyntaxError : public LayoutReadError {
public:
    using LayoutReadError::LayoutReadError;
};

// Parses one YAML document given as UTF-8 (a leading byte order mark is
// skipped; CR LF and lone CR line breaks read as LF) and types plain scalars
// by the YAML 1.1 rules. An empty stream gives null. Explicit standard tags
// are honoured (!!str, !!int, !!float, !!bool, !!null, !!timestamp, !!seq,
// !!map, !!omap and !!set as mappings, !!pairs as a list of [key, value]
// lists); merge keys (<<) merge, and a later duplicate key replaces the
// earlier value. Keys are compared by value in time linear in the document,
// however often aliases repeat a key's parts. Throws YamlSyntaxError, whose
// message starts with "line L, column C: " (1-based, columns in characters),
// for: a syntax error, a quoted scalar without its closing quote, a second
// document, any other tag (also !!binary), a value that does not fit its
// tag, an int in base 2, 8, 16 or 60 longer than
// yaml11::MAX_INTEGER_CHARACTERS, an impossible date, a recursive alias,
// invalid UTF-8, or a character YAML does not allow.
LayoutValue parse_layout_text(const std::string& text);

// Reads and parses a file as text in the system's default encoding
// (text::decode_text). Throws YamlSyntaxError for a document the reader
// rejects and LayoutReadError, with a message naming the path, when the file
// cannot be opened or read (permissions, a directory) or decoded.
LayoutValue read_layout_file(const std::string& path);

}  // namespace orvane::ui
