/*
 * Turns the bytes of a layout file into one tree of LayoutValues and gives that tree typed access,
 * comparison and a text form. read_layout_file runs the stages in order: raw bytes, decoding to
 * UTF-8, line breaks reduced to LF, then parse_layout_text. There the characters are checked
 * first, and yaml-cpp then sends its events to Builder, which keeps a stack of open collections
 * and hands each finished value to the one around it. Builder reports faults as yaml-cpp
 * exceptions, so parse_layout_text can turn those and the parser's own into one error type with a
 * line and column.
 */
#include "orvane/layout.h"

#include <langinfo.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "layout_utf8.h"
#include "yaml11.h"

namespace orvane::ui {

// ---- LayoutValue ----------------------------------------------------------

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

// The items go behind a shared pointer to const, so copying a LayoutValue copies a pointer and not
// the tree. Aliases rely on this: many places can hold the same list cheaply, and none can change
// it for the others.
LayoutValue LayoutValue::list(List items) {
    LayoutValue out;
    out.type_ = Type::list;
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

// A wrong accessor is a mistake in the calling code, not in the layout file. It is therefore a
// logic_error, which a handler for LayoutReadError does not catch; callers check type() first.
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

std::int64_t LayoutValue::as_int() const {
    if (type_ != Type::integer) {
        wrong_type(*this, "int");
    }
    return int_;
}

double LayoutValue::as_double() const {
    if (type_ != Type::floating) {
        wrong_type(*this, "double");
    }
    return double_;
}

// Dates and timestamps keep their canonical text in the same field as plain text, so one accessor
// serves all three. The reference is valid only as long as this value is alive and unchanged.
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

// Only keys of type text can match: an integer key 1 is not found by get("1"). The search is
// linear in the number of entries. The pointer leads into the shared mapping, so it stays valid
// while some LayoutValue still holds that mapping.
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

// Only the value itself is looked at, not what it contains: a list holding one null is not empty,
// and neither is a text of one space. A date or timestamp is never empty, and NaN is not either,
// since it does not compare equal to 0.0.
bool LayoutValue::is_empty() const {
    switch (type_) {
    case Type::null:
        return true;
    case Type::boolean:
        return !bool_;
    case Type::integer:
        return int_ == 0;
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

// NaN and the infinities are answered first because their texts can lack both '.' and 'e'; further
// down, "inf" would become "inf.0".
std::string double_text(double v) {
    if (std::isnan(v)) {
        return "nan";
    }
    if (std::isinf(v)) {
        return v > 0 ? "inf" : "-inf";
    }
    std::string s = fmt::format("{}", v);
    // 5.0 rather than 5, so a double never reads as an int.
    if (s.find_first_of(".e") == std::string::npos) {
        // A text such as 5 becomes 5.0, while 2.5 and 1e+30 already show that they are floating
        // and stay as they are.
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
    // The budget is checked before a value is written, not while it is, so one long text can still
    // overshoot it. After false, each caller returns at once without its closing bracket, and
    // to_text marks the cut with "...".
    if (out.size() > MAX_FLOW_TEXT) {
        return false;
    }
    switch (v.type()) {
    case LayoutValue::Type::text:
        // Inside a collection the quotes keep types apart: the list ["1", 1] shows which element
        // is text. At the top level there is nothing to confuse it with.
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
        out += std::to_string(v.as_int());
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

// A plain text is returned whole, without quotes and without the length limit that applies to
// collections.
std::string LayoutValue::to_text() const {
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

// Types must match first, so integer 1 differs from floating 1.0, and a date differs from a text
// with the same characters. Mappings compare entry by entry in order: {a: 1, b: 2} is not equal to
// {b: 2, a: 1}.
bool operator==(const LayoutValue& a, const LayoutValue& b) {
    if (a.type_ != b.type_) {
        return false;
    }
    switch (a.type_) {
    case LayoutValue::Type::null:
        return true;
    case LayoutValue::Type::boolean:
        return a.bool_ == b.bool_;
    case LayoutValue::Type::integer:
        return a.int_ == b.int_;
    case LayoutValue::Type::floating:
        return a.double_ == b.double_;
    case LayoutValue::Type::text:
    case LayoutValue::Type::date:
    case LayoutValue::Type::timestamp:
        return a.text_ == b.text_;
    case LayoutValue::Type::list:
        // Two values sharing one list, as aliases do, are settled by the pointer comparison alone.
        // This avoids walking trees that are small in memory but huge when every alias is
        // followed.
        return a.list_ == b.list_ || *a.list_ == *b.list_;
    case LayoutValue::Type::mapping:
        return a.mapping_ == b.mapping_ || *a.mapping_ == *b.mapping_;
    }
    return false;
}

// ---- reader -----------------------------------------------------------------

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

struct TextPosition {
    std::size_t line;    // 1-based
    std::size_t column;  // 1-based, in characters
};

std::string describe(const TextPosition& p) { return fmt::format("line {}, column {}", p.line, p.column); }

// UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so each character is counted
// once, at its first byte. An "é" is two bytes but adds one.
std::size_t characters_in(std::string_view s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

TextPosition position_of_offset(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    return {static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1,
            characters_in(before.substr(line_start)) + 1};
}

// yaml-cpp counts columns in bytes; messages count characters.
TextPosition position_of_mark(std::string_view text, const YAML::Mark& mark) {
    if (mark.is_null() || mark.line < 0 || mark.column < 0) {
        return position_of_offset(text, text.size());
    }
    std::size_t line_start = 0;
    for (int line = 0; line < mark.line; ++line) {
        const std::size_t newline = text.find('\n', line_start);
        if (newline == std::string_view::npos) {
            return position_of_offset(text, text.size());
        }
        line_start = newline + 1;
    }
    // On the last line find returns npos, which min turns into the text's size. The next step
    // clamps the column too, so a mark past the line's end cannot count characters of the
    // following line.
    const std::size_t line_end = std::min(text.find('\n', line_start), text.size());
    const std::size_t end = std::min(line_start + static_cast<std::size_t>(mark.column), line_end);
    return {static_cast<std::size_t>(mark.line) + 1, characters_in(text.substr(line_start, end - line_start)) + 1};
}

// YAML's printable set: tab, line breaks, and everything from the space up
// except DEL, the C1 controls other than NEL, surrogates, U+FFFE and U+FFFF.
bool printable(char32_t c) {
    return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
           (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The offset of the first byte that is not valid UTF-8, if any.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto cp = utf8::decode(text, i);
        if (!cp) {
            return i;
        }
        i += cp->length;
    }
    return std::nullopt;
}

// Runs before yaml-cpp sees the text, so a bad byte or control character is reported with its own
// position and code. A BEL, for instance, is shown as #x0007. Whatever comes after may assume
// valid UTF-8.
void check_characters(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto cp = utf8::decode(text, i);
        if (!cp) {
            throw YamlSyntaxError(fmt::format("{}: invalid UTF-8 byte #x{:02x}", describe(position_of_offset(text, i)),
                                              static_cast<unsigned char>(text[i])));
        }
        if (!printable(cp->value)) {
            throw YamlSyntaxError(fmt::format("{}: unacceptable character #x{:04x}: special characters are not allowed",
                                              describe(position_of_offset(text, i)),
                                              static_cast<std::uint32_t>(cp->value)));
        }
        i += cp->length;
    }
}

// yaml-cpp delivers tags expanded, so !!seq arrives as the prefix followed by "seq". Comparisons
// use that long form, and shown_tag turns it back into the short one for messages.
const std::string SEQ_TAG = std::string(yaml11::TAG_PREFIX) + "seq";
const std::string MAP_TAG = std::string(yaml11::TAG_PREFIX) + "map";
const std::string OMAP_TAG = std::string(yaml11::TAG_PREFIX) + "omap";
const std::string PAIRS_TAG = std::string(yaml11::TAG_PREFIX) + "pairs";
const std::string SET_TAG = std::string(yaml11::TAG_PREFIX) + "set";
const std::string MERGE_TAG = std::string(yaml11::TAG_PREFIX) + "merge";

std::string shown_tag(const std::string& tag) {
    if (std::string_view(tag).starts_with(yaml11::TAG_PREFIX)) {
        return "!!" + tag.substr(yaml11::TAG_PREFIX.size());
    }
    return tag;
}

// Entries in first-seen key order; a later duplicate replaces the value.
LayoutValue::Mapping without_duplicates(const LayoutValue::Mapping& entries) {
    // Text keys are found through a hash map and all others by comparing one by one, so only
    // non-text keys cost quadratic time. Both indexes hold positions in `out`. Entries a: 1, b: 2,
    // a: 3 give a: 3, b: 2: the key keeps its first place and takes the last value.
    LayoutValue::Mapping out;
    out.reserve(entries.size());
    std::unordered_map<std::string, std::size_t> text_keys;
    std::vector<std::size_t> other_keys;
    for (const auto& [key, value] : entries) {
        std::optional<std::size_t> found;
        if (key.type() == LayoutValue::Type::text) {
            if (auto it = text_keys.find(key.as_text()); it != text_keys.end()) {
                found = it->second;
            }
        } else {
            for (std::size_t index : other_keys) {
                if (out[index].first == key) {
                    found = index;
                    break;
                }
            }
        }
        if (found) {
            out[*found].second = value;
            continue;
        }
        if (key.type() == LayoutValue::Type::text) {
            text_keys.emplace(key.as_text(), out.size());
        } else {
            other_keys.push_back(out.size());
        }
        out.emplace_back(key, value);
    }
    return out;
}

// Builds LayoutValues from the parser's events: typing, tags, anchors and
// merge keys. Throws YAML::ParserException so that every reader error gets
// its position the same way.
class Builder : public YAML::EventHandler {
public:
    bool has_root() const { return has_root_; }
    const LayoutValue& root() const { return root_; }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    // The parser announces an anchor's name just before the node it belongs to, while the node's
    // own event carries only a number. The name waits here until note_anchor pairs the two.
    void OnAnchor(const YAML::Mark&, const std::string& name) override { pending_anchor_name_ = name; }

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        note_anchor(anchor);
        complete(LayoutValue::null(), mark, anchor, false);
    }

    // An anchor enters anchors_ only when its node is complete. In "&a [*a]" the list is still
    // open when the alias arrives, so the lookup fails and the cycle is refused. The name is
    // already known because it is noted when the node starts.
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        auto it = anchors_.find(anchor);
        if (it == anchors_.end()) {
            throw YAML::ParserException(mark, fmt::format("the alias *{} refers to a node that contains it; "
                                                          "recursive structures are not supported",
                                                          anchor_names_[anchor]));
        }
        // An alias defines no anchor of its own, hence the 0. The value is copied, but a list or
        // mapping in it stays shared with the anchored node.
        complete(it->second, mark, 0, false);
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        note_anchor(anchor);
        const bool key_position = expecting_key();
        // "?" is yaml-cpp's tag for a plain scalar without a tag, and "!" the one for a quoted
        // scalar. So a plain << merges only where a key is expected; a quoted "<<" is an ordinary
        // text key, and << as a value is typed like any other plain scalar.
        if ((tag == "?" && value == "<<" && key_position) || (tag == MERGE_TAG && key_position)) {
            complete(LayoutValue::text(value), mark, anchor, true);
            return;
        }
        LayoutValue scalar;
        try {
            if (tag == "?") {
                scalar = yaml11::resolve_plain(value);
            } else if (tag == "!") {
                scalar = LayoutValue::text(value);
            } else {
                scalar = yaml11::construct_tagged(tag, value);
            }
        } catch (const yaml11::ScalarError& e) {
            // A ScalarError knows only what is wrong, not where. Adding the mark here lets
            // parse_layout_text give it a line and column.
            throw YAML::ParserException(mark, e.what());
        }
        complete(std::move(scalar), mark, anchor, false);
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        note_anchor(anchor);
        if (tag != "?" && tag != "!" && tag != SEQ_TAG && tag != OMAP_TAG && tag != PAIRS_TAG) {
            throw YAML::ParserException(mark, collection_tag_error(tag, "a sequence"));
        }
        open_frame(false, tag, mark, anchor);
    }

    void OnSequenceEnd() override {
        // The frame must leave the stack before complete() runs, because complete() hands the
        // value to whatever is on top. With the frame still there, the list would be added to
        // itself instead of its parent.
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        LayoutValue value;
        // Both tags need single-entry mappings but differ on repeated keys. From the entries a: 1
        // and a: 2, !!omap makes the mapping {"a": 2}, while !!pairs makes the list [["a", 1],
        // ["a", 2]] and loses nothing.
        if (frame.tag == OMAP_TAG || frame.tag == PAIRS_TAG) {
            LayoutValue::Mapping pairs;
            for (const auto& item : frame.items) {
                if (item.type() != LayoutValue::Type::mapping || item.as_mapping().size() != 1) {
                    throw YAML::ParserException(
                        frame.mark, shown_tag(frame.tag) + " needs a sequence of mappings with one entry each");
                }
                pairs.push_back(item.as_mapping().front());
            }
            if (frame.tag == OMAP_TAG) {
                value = LayoutValue::mapping(without_duplicates(pairs));
            } else {
                LayoutValue::List list;
                for (auto& [k, v] : pairs) {
                    list.push_back(LayoutValue::list({k, v}));
                }
                value = LayoutValue::list(std::move(list));
            }
        } else {
            value = LayoutValue::list(std::move(frame.items));
        }
        complete(std::move(value), frame.mark, frame.anchor, false);
    }

    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        note_anchor(anchor);
        // A !!set is accepted as a mapping and finished like one; its tag is not looked at again,
        // so its members end up as keys.
        if (tag != "?" && tag != "!" && tag != MAP_TAG && tag != SET_TAG) {
            throw YAML::ParserException(mark, collection_tag_error(tag, "a mapping"));
        }
        open_frame(true, tag, mark, anchor);
    }

    void OnMapEnd() override {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        // Merged entries go first, so every explicit key wins over them.
        LayoutValue::Mapping all = std::move(frame.merged);
        // With merged entries a: 1, b: 2 and an explicit b: 3, the result is a: 1, b: 3. An
        // overridden key keeps the place it had among the merged entries.
        all.insert(all.end(), frame.entries.begin(), frame.entries.end());
        complete(LayoutValue::mapping(without_duplicates(all)), frame.mark, frame.anchor, false);
    }

private:
    // One collection that is still open. A sequence fills only `items`; a mapping uses `merged`,
    // `entries` and the key fields. The mark is where the collection starts, so a fault found at
    // its end still points to its beginning.
    struct Frame {
        bool is_map = false;
        std::string tag;
        YAML::Mark mark;
        YAML::anchor_t anchor = YAML::NullAnchor;
        LayoutValue::List items;
        LayoutValue::Mapping merged;
        LayoutValue::Mapping entries;
        // Set only between a key and its value. Whether it is set is how the builder knows which
        // of the two comes next.
        std::optional<LayoutValue> key;
        bool key_is_merge = false;
    };

    static std::string collection_tag_error(const std::string& tag, const char* kind) {
        if (!std::string_view(tag).starts_with(yaml11::TAG_PREFIX)) {
            return "unknown tag " + tag;
        }
        const std::string name = tag.substr(yaml11::TAG_PREFIX.size());
        static const char* const SCALAR_TAGS[] = {"str", "int", "float", "bool", "null", "timestamp", "binary"};
        for (const char* scalar : SCALAR_TAGS) {
            if (name == scalar) {
                return fmt::format("the tag {} needs a scalar, not {}", shown_tag(tag), kind);
            }
        }
        if (name == "seq" || name == "omap" || name == "pairs") {
            return fmt::format("the tag {} needs a sequence, not {}", shown_tag(tag), kind);
        }
        if (name == "map" || name == "set") {
            return fmt::format("the tag {} needs a mapping, not {}", shown_tag(tag), kind);
        }
        return "unsupported tag " + shown_tag(tag);
    }

    void open_frame(bool is_map, const std::string& tag, const YAML::Mark& mark, YAML::anchor_t anchor) {
        Frame frame;
        frame.is_map = is_map;
        frame.tag = tag;
        frame.mark = mark;
        frame.anchor = anchor;
        stack_.push_back(std::move(frame));
    }

    // Every event that starts a node has to call this, with or without an anchor, so that a name
    // cannot linger and be given to a later node.
    void note_anchor(YAML::anchor_t anchor) {
        if (anchor != YAML::NullAnchor && pending_anchor_name_) {
            anchor_names_[anchor] = *pending_anchor_name_;
        }
        pending_anchor_name_.reset();
    }

    bool expecting_key() const { return !stack_.empty() && stack_.back().is_map && !stack_.back().key; }

    // Each finished node passes through here. For "a: [1, 2]", the text a becomes the open
    // mapping's key, 1 and 2 go into the list's frame, and the finished list then completes the
    // entry a. With no frame open, the value is the document's root.
    void complete(LayoutValue value, const YAML::Mark& mark, YAML::anchor_t anchor, bool is_merge_key) {
        if (anchor != YAML::NullAnchor) {
            // Stored before the value is moved onwards; afterwards there would be nothing left to
            // copy.
            anchors_[anchor] = value;
        }
        if (stack_.empty()) {
            root_ = std::move(value);
            has_root_ = true;
            return;
        }
        Frame& frame = stack_.back();
        if (!frame.is_map) {
            frame.items.push_back(std::move(value));
            return;
        }
        if (!frame.key) {
            frame.key = std::move(value);
            frame.key_is_merge = is_merge_key;
            return;
        }
        if (frame.key_is_merge) {
            merge_into(frame, value, mark);
        } else {
            frame.entries.emplace_back(std::move(*frame.key), std::move(value));
        }
        frame.key.reset();
    }

    static void merge_into(Frame& frame, const LayoutValue& value, const YAML::Mark& mark) {
        const auto bad = [&](const LayoutValue& found) {
            return YAML::ParserException(
                mark, fmt::format("expected a mapping or list of mappings for merging, but found a {}",
                                  found.type_name()));
        };
        // Entries are only appended here, and OnMapEnd decides which of them count. If one mapping
        // has two merge keys, the later one therefore wins for keys they share.
        if (value.type() == LayoutValue::Type::mapping) {
            const auto& entries = value.as_mapping();
            frame.merged.insert(frame.merged.end(), entries.begin(), entries.end());
            return;
        }
        if (value.type() != LayoutValue::Type::list) {
            throw bad(value);
        }
        const auto& items = value.as_list();
        for (const auto& item : items) {
            if (item.type() != LayoutValue::Type::mapping) {
                throw bad(item);
            }
        }
        // Earlier mappings in the list win, so they go in last.
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            const auto& entries = it->as_mapping();
            frame.merged.insert(frame.merged.end(), entries.begin(), entries.end());
        }
    }

    std::vector<Frame> stack_;
    std::unordered_map<YAML::anchor_t, LayoutValue> anchors_;
    std::unordered_map<YAML::anchor_t, std::string> anchor_names_;
    std::optional<std::string> pending_anchor_name_;
    LayoutValue root_;
    bool has_root_ = false;
};

// Handed the events after the first document; any document there is an error.
class SecondDocument : public YAML::EventHandler {
public:
    // Throwing at the document's start is enough. The other handlers have to exist for the
    // interface, but no content event comes before this one.
    void OnDocumentStart(const YAML::Mark& mark) override {
        throw YAML::ParserException(mark, "expected a single document in the stream, but found another document");
    }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Owns one iconv descriptor. iconv_open signals failure with (iconv_t)-1 rather than null, so that
// value also marks a handle that owns nothing.
class IconvHandle {
public:
    IconvHandle(const char* to, const char* from) : handle_(iconv_open(to, from)) {}
    // The source is left invalid, so its destructor does not close the descriptor a second time.
    // Move assignment swaps instead, and the source then closes the old one.
    IconvHandle(IconvHandle&& other) noexcept : handle_(std::exchange(other.handle_, invalid())) {}
    IconvHandle& operator=(IconvHandle&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
    ~IconvHandle() {
        if (valid()) {
            iconv_close(handle_);
        }
    }
    bool valid() const { return handle_ != invalid(); }
    iconv_t get() const { return handle_; }

private:
    static iconv_t invalid() { return reinterpret_cast<iconv_t>(-1); }
    iconv_t handle_;
};

// Makes spellings comparable: "utf-8", "UTF_8" and "utf8" all become "UTF8". The cast is needed
// because toupper is undefined for negative char values.
std::string normalised_encoding_name(const std::string& name) {
    std::string out;
    for (char c : name) {
        if (c != '-' && c != '_') {
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    return out;
}

bool is_utf8_name(const std::string& encoding) {
    const std::string n = normalised_encoding_name(encoding);
    return n.empty() || n == "UTF8";
}

std::string read_bytes(const std::string& path) {
    const auto fail = [&](int error) {
        return LayoutReadError(fmt::format("Cannot read the layout file {}: {}", path, std::strerror(error)));
    };
    FileHandle file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        throw fail(errno);
    }
    struct stat info {};
    // On Linux, fopen can open a directory for reading and only the read fails. Checking here
    // gives a clear reason before any read. If fstat itself fails, reading simply goes on.
    if (::fstat(::fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode)) {
        throw fail(EISDIR);
    }
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
        bytes.append(buffer, got);
        // A short count means either end of file or an error, and only ferror tells them apart. A
        // file of exactly 64 KiB takes one more round, which reads nothing and ends the loop.
        if (got < sizeof buffer) {
            if (std::ferror(file.get())) {
                throw fail(errno != 0 ? errno : EIO);
            }
            break;
        }
    }
    return bytes;
}

// Line breaks as text mode reads them: CR LF and a lone CR become LF.
std::string with_unix_line_breaks(const std::string& text) {
    // "a\r\nb\rc" becomes "a\nb\nc". This works on decoded text, because in some encodings a 0x0D
    // byte can be part of another character. Reported line numbers count LF alone, so they depend
    // on this step for files with other line breaks.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

LayoutValue parse_layout_text(const std::string& input) {
    std::string_view view = input;
    // The mark is dropped before anything is counted, so columns on the first line start at the
    // first real character.
    if (view.starts_with(UTF8_BOM)) {
        view.remove_prefix(UTF8_BOM.size());
    }
    check_characters(view);
    std::istringstream stream{std::string(view)};
    try {
        YAML::Parser parser(stream);
        Builder builder;
        // An empty text, or one with only comments, holds no document and reads as null rather
        // than as an error.
        if (!parser.HandleNextDocument(builder) || !builder.has_root()) {
            return LayoutValue::null();
        }
        SecondDocument rest;
        // Called only for its side effect: the handler throws if another document starts. At the
        // end of the stream nothing happens, so the result can be ignored.
        parser.HandleNextDocument(rest);
        return builder.root();
    } catch (const YAML::Exception& e) {
        // Uses the bare msg because what() already contains yaml-cpp's own position, with columns
        // in bytes. The position is worked out on the view without the byte order mark, the same
        // text the parser read.
        throw YamlSyntaxError(describe(position_of_mark(view, e.mark)) + ": " + e.msg);
    }
}

// The answer follows the process's locale. In the plain "C" locale glibc reports ANSI_X3.4-1968,
// which normalises to ANSIX3.41968; ASCII names like this count as UTF-8, which contains ASCII, so
// such a process can still read non-ASCII layouts.
std::string system_text_encoding() {
    const char* codeset = nl_langinfo(CODESET);
    const std::string name = codeset != nullptr ? codeset : "";
    const std::string n = normalised_encoding_name(name);
    if (n.empty() || n == "UTF8" || n == "ANSIX3.41968" || n == "ASCII" || n == "USASCII") {
        return "UTF-8";
    }
    return name;
}

std::string decode_layout_text(const std::string& bytes, const std::string& encoding) {
    // UTF-8 input is only checked and then returned unchanged; a byte order mark stays in and is
    // left to parse_layout_text.
    if (is_utf8_name(encoding)) {
        if (auto bad = first_invalid_utf8(bytes)) {
            throw LayoutReadError(fmt::format("invalid UTF-8 byte #x{:02x} at {}",
                                              static_cast<unsigned char>(bytes[*bad]),
                                              describe(position_of_offset(bytes, *bad))));
        }
        return bytes;
    }
    IconvHandle converter("UTF-8", encoding.c_str());
    if (!converter.valid()) {
        throw LayoutReadError("unknown text encoding " + encoding);
    }
    std::string out;
    std::string chunk(4096, '\0');
    // iconv takes a non-const pointer for its input but does not write through it. It advances
    // `in` and `in_left`, which is how the loop below resumes where the last call stopped.
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* outp = chunk.data();
        std::size_t out_left = chunk.size();
        const std::size_t result = iconv(converter.get(), &in, &in_left, &outp, &out_left);
        out.append(chunk.data(), chunk.size() - out_left);
        // E2BIG only means that the 4096-byte chunk is full: its content has been appended and the
        // loop continues. Any other error stops at the first byte not converted, so 10 bytes with
        // 3 left give offset 7. A character cut off at the end of the file is reported this way
        // too.
        if (result == static_cast<std::size_t>(-1) && errno != E2BIG) {
            const std::size_t offset = bytes.size() - in_left;
            throw LayoutReadError(fmt::format("byte #x{:02x} at byte offset {} is not valid {}",
                                              static_cast<unsigned char>(bytes[offset]), offset, encoding));
        }
    }
    return out;
}

LayoutValue read_layout_file(const std::string& path) {
    const std::string bytes = read_bytes(path);
    const std::string encoding = system_text_encoding();
    std::string text;
    try {
        text = decode_layout_text(bytes, encoding);
    } catch (const LayoutReadError& e) {
        throw LayoutReadError(fmt::format("Cannot decode the layout file {} as {}: {}", path, encoding, e.what()));
    }
    // Parsing stays outside the try on purpose: YamlSyntaxError derives from LayoutReadError, so
    // the handler above would catch it and report a syntax fault as a decoding failure.
    return parse_layout_text(with_unix_line_breaks(text));
}

}  // namespace orvane::ui
