#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The layout file's data model and reader: YAML parsed by yaml-cpp, plain
// scalars typed by the YAML 1.1 rules. Qt-free, so a runner without a window
// can read layouts too.
namespace orvane::ui {

// A value read from the layout file.
class LayoutValue {
public:
    enum class Type { null, boolean, integer, floating, text, date, timestamp, list, mapping };
    using List = std::vector<LayoutValue>;
    // Keys in file order; a later duplicate key has replaced the earlier value.
    using Mapping = std::vector<std::pair<LayoutValue, LayoutValue>>;

    LayoutValue();  // null
    static LayoutValue null();
    static LayoutValue boolean(bool v);
    static LayoutValue integer(std::int64_t v);
    static LayoutValue floating(double v);
    static LayoutValue text(std::string v);
    // Date (YYYY-MM-DD) or timestamp, kept as its canonical text.
    static LayoutValue date(std::string canonical);
    static LayoutValue timestamp(std::string canonical);
    static LayoutValue list(List items);
    static LayoutValue mapping(Mapping entries);

    Type type() const { return type_; }
    bool is_null() const { return type_ == Type::null; }

    bool as_bool() const;            // only for boolean
    std::int64_t as_int() const;     // only for integer
    double as_double() const;        // only for floating
    const std::string& as_text() const;  // text, date, timestamp
    const List& as_list() const;
    const Mapping& as_mapping() const;

    // The value under a text key of a mapping; nullptr when absent (or when
    // this is not a mapping).
    const LayoutValue* get(const std::string& key) const;

    // Empty as optional keys count it: null, "", 0, 0.0, false, [] and {}.
    bool is_empty() const;

    // The text form used in messages and shown in fields.
    std::string to_text() const;

    // The type's name as used in messages.
    static const char* type_name(Type type);
    const char* type_name() const { return type_name(type_); }

    friend bool operator==(const LayoutValue& a, const LayoutValue& b);

private:
    Type type_ = Type::null;
    bool bool_ = false;
    std::int64_t int_ = 0;
    double double_ = 0.0;
    std::string text_;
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

// Parses one YAML document. Throws YamlSyntaxError (also for a second
// document, or a tag outside the standard ones).
LayoutValue parse_layout_text(const std::string& text);

// Reads and parses a file as text in the system's default encoding. Throws
// YamlSyntaxError for a document the reader rejects and LayoutReadError when
// the file cannot be opened or decoded.
LayoutValue read_layout_file(const std::string& path);

}  // namespace orvane::ui
