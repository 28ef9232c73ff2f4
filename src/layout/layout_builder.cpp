/*
 * Turns a YAML text into one LayoutValue tree while yaml-cpp walks the document. parse_document
 * feeds the text to a Builder, which opens a Frame at the start of a sequence or mapping, gathers
 * finished children in it and closes it at the matching end event. Finished nodes, scalars and
 * aliases included, pass through complete, which stores them in the enclosing frame or as the
 * root. Mappings lose duplicate keys on closing, with KeyIdentity giving non-text keys a number to
 * compare by. Once the root is built, the rest of the stream goes to SecondDocument.
 */
#include "layout_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "orvane/yaml11.h"

namespace orvane::ui::detail {
namespace {

// Tags are compared in full form, since yaml-cpp expands the shorthand before it calls the
// handler: !!seq arrives as tag:yaml.org,2002:seq.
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

// Numbers that stand for key values: equal numbers for values that
// operator== finds equal. The number of a list or mapping is worked out once,
// however often aliases repeat it, so keys built from alias trees cost time
// linear in the document rather than in their expanded size.
class KeyIdentity {
public:
    // A value other than NaN is spelled as a string, one letter for its type followed by its
    // content, and equal strings share a number. The letter keeps types apart: the int 1 becomes
    // i1 and the text 1 becomes s1. Lists and mappings are spelled with the numbers of their
    // children, found by recursion, so their strings stay short however deep the children go.
    std::uint64_t of(const LayoutValue& value) {
        const void* node = value.shared_node();
        if (node != nullptr) {
            if (auto it = nodes_.find(node); it != nodes_.end()) {
                return it->second.second;
            }
        }
        std::string form;
        switch (value.type()) {
        case LayoutValue::Type::null:
            form = "n";
            break;
        case LayoutValue::Type::boolean:
            form = value.as_bool() ? "t" : "f";
            break;
        case LayoutValue::Type::integer:
            form = "i" + value.integer_text();
            break;
        case LayoutValue::Type::floating: {
            const double d = value.as_double();
            if (std::isnan(d)) {
                return next_++;  // NaN equals nothing, not even itself
            }
            const double canonical = d == 0.0 ? 0.0 : d;  // -0.0 == 0.0
            form = "d";
            form.append(reinterpret_cast<const char*>(&canonical), sizeof canonical);
            break;
        }
        case LayoutValue::Type::text:
            form = "s" + value.as_text();
            break;
        case LayoutValue::Type::date:
            form = "D" + value.as_text();
            break;
        case LayoutValue::Type::timestamp:
            form = "T" + value.as_text();
            break;
        case LayoutValue::Type::list:
            form = "l";
            for (const auto& item : value.as_list()) {
                append_id(form, of(item));
            }
            break;
        case LayoutValue::Type::mapping:
            form = "m";
            for (const auto& [k, v] : value.as_mapping()) {
                append_id(form, of(k));
                append_id(form, of(v));
            }
            break;
        }
        // next_ is offered as the number and is used up only if the form is new. With next_ at 5,
        // a new form gets 5 and next_ becomes 6; a known form returns its older, smaller number
        // and next_ stays. Children were numbered before this line, so next_ is already past
        // theirs.
        const std::uint64_t id = forms_.try_emplace(std::move(form), next_).first->second;
        if (id == next_) {
            ++next_;
        }
        if (node != nullptr) {
            // The copy keeps the node alive, so its address is not reused.
            nodes_.emplace(node, std::make_pair(value, id));
        }
        return id;
    }

private:
    static void append_id(std::string& form, std::uint64_t id) {
        // The raw bytes give a fixed width per number, so a row of numbers can be split in just
        // one way and different lists cannot spell the same form.
        form.append(reinterpret_cast<const char*>(&id), sizeof id);
    }

    std::unordered_map<std::string, std::uint64_t> forms_;
    std::unordered_map<const void*, std::pair<LayoutValue, std::uint64_t>> nodes_;
    std::uint64_t next_ = 0;
};

// Entries in first-seen key order; a later duplicate replaces the value.
LayoutValue::Mapping without_duplicates(const LayoutValue::Mapping& entries, KeyIdentity& identity) {
    LayoutValue::Mapping out;
    out.reserve(entries.size());
    // Both tables map a key to its place in out. Text keys are looked up directly and skip the
    // numbering; KeyIdentity would keep a text apart from other types anyway, so two tables miss
    // no duplicate. For a: 1, b: 2, a: 3 the result is a: 3, b: 2.
    std::unordered_map<std::string, std::size_t> text_keys;
    std::unordered_map<std::uint64_t, std::size_t> other_keys;
    for (const auto& [key, value] : entries) {
        bool seen = false;
        std::size_t index = 0;
        if (key.type() == LayoutValue::Type::text) {
            const auto [it, inserted] = text_keys.try_emplace(key.as_text(), out.size());
            seen = !inserted;
            index = it->second;
        } else {
            const auto [it, inserted] = other_keys.try_emplace(identity.of(key), out.size());
            seen = !inserted;
            index = it->second;
        }
        if (seen) {
            out[index].second = value;
        } else {
            out.emplace_back(key, value);
        }
    }
    return out;
}

// Builds LayoutValues from the parser's events: typing, tags, anchors and
// merge keys. Throws YAML::ParserException so that every reader error gets
// its position the same way.
class Builder : public YAML::EventHandler {
public:
    // `text` is the document the parser reads, with LF line breaks.
    explicit Builder(std::string_view text) : text_(text) {
        // The first line starts at 0, later ones just after a line break: "a\nbc" gives 0 and 2.
        // With 0 always present, mark_at finds a line for any offset.
        line_starts_.push_back(0);
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') {
                line_starts_.push_back(i + 1);
            }
        }
    }

    bool has_root() const { return has_root_; }
    const LayoutValue& root() const { return root_; }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    // yaml-cpp reports the name before the node's own event, which carries the anchor's number, so
    // the name waits here until note_anchor can pair them.
    void OnAnchor(const YAML::Mark&, const std::string& name) override { pending_anchor_name_ = name; }

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        note_anchor(anchor);
        complete(LayoutValue::null(), mark, anchor, false);
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        auto it = anchors_.find(anchor);
        // Nodes enter anchors_ when complete, not when opened. In &a [*a] the alias comes while
        // the sequence is still open, so the lookup fails, whereas the name was already recorded
        // at its start.
        if (it == anchors_.end()) {
            throw YAML::ParserException(mark, fmt::format("the alias *{} refers to a node that contains it; "
                                                          "recursive structures are not supported",
                                                          anchor_names_[anchor]));
        }
        // An anchor of 0 is yaml-cpp's NullAnchor: the value already stands under its own anchor
        // and is not stored again.
        complete(it->second, mark, 0, false);
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        note_anchor(anchor);
        if (tag != "?") {
            check_closing_quote(mark);
        }
        const bool key_position = expecting_key();
        // A plain << merges only where a key is expected; as a value or sequence item it is typed
        // like other scalars. A quoted "<<" comes with the tag ! and stays an ordinary text key.
        if ((tag == "?" && value == "<<" && key_position) || (tag == MERGE_TAG && key_position)) {
            complete(LayoutValue::text(value), mark, anchor, true);
            return;
        }
        LayoutValue scalar;
        try {
            scalar = yaml11::type_scalar(tag, value);
        } catch (const yaml11::ScalarError& e) {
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
        // The frame must leave the stack before complete runs, since complete puts the value into
        // whatever frame is then on top.
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        LayoutValue value;
        // Both tags take a list of one-entry mappings but differ on repeats. From [{a: 1}, {a:
        // 2}], !!omap builds the mapping a: 2, while !!pairs builds the list [[a, 1], [a, 2]].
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
                value = LayoutValue::mapping(without_duplicates(pairs, keys_));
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
        // For {b: 1, <<: {a: 2, b: 3}} this joins a: 2, b: 3 and b: 1, which without_duplicates
        // reduces to a: 2, b: 1. Merged keys thus also come first in the order.
        all.insert(all.end(), frame.entries.begin(), frame.entries.end());
        complete(LayoutValue::mapping(without_duplicates(all, keys_)), frame.mark, frame.anchor, false);
    }

private:
    // A sequence or mapping whose end event has not come yet. Sequences fill items; mappings fill
    // merged and entries. A mapping with key set is waiting for that key's value, and key_is_merge
    // has meaning just while key is set.
    struct Frame {
        bool is_map = false;
        std::string tag;
        YAML::Mark mark;
        YAML::anchor_t anchor = YAML::NullAnchor;
        LayoutValue::List items;
        LayoutValue::Mapping merged;
        LayoutValue::Mapping entries;
        std::optional<LayoutValue> key;
        bool key_is_merge = false;
    };

    // Picks the message by what the tag would have fitted: !foo is unknown, !!int on a sequence
    // needs a scalar. Callers have already accepted the tags that fit, so the seq group is reached
    // for mappings and the map group for sequences.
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

    std::size_t offset_of(const YAML::Mark& mark) const {
        if (mark.line < 0 || mark.column < 0 || static_cast<std::size_t>(mark.line) >= line_starts_.size()) {
            return text_.size();
        }
        return std::min(line_starts_[static_cast<std::size_t>(mark.line)] + static_cast<std::size_t>(mark.column),
                        text_.size());
    }

    YAML::Mark mark_at(YAML::Mark mark, std::size_t offset) const {
        const auto line = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset) - line_starts_.begin() - 1;
        mark.pos = static_cast<int>(offset);
        mark.line = static_cast<int>(line);
        mark.column = static_cast<int>(offset - line_starts_[static_cast<std::size_t>(line)]);
        return mark;
    }

    // yaml-cpp ends a quoted scalar that has no closing quote at the end of
    // the stream without a word, when the stream ends in a line break; the
    // rest of the file would silently become its text. `mark` is where the
    // scalar's node starts, at its tag or anchor if it has them.
    void check_closing_quote(const YAML::Mark& mark) const {
        // The loop steps over blanks, comments, tags and anchors to the first character of the
        // scalar itself. For !!str "abc the mark is at the first !, and the quote is found 6
        // characters on, which is where the error is placed.
        std::size_t i = offset_of(mark);
        const auto blank = [&](std::size_t k) { return text_[k] == ' ' || text_[k] == '\t' || text_[k] == '\n'; };
        while (i < text_.size()) {
            if (blank(i)) {
                ++i;
            } else if (text_[i] == '#') {
                i = std::min(text_.find('\n', i), text_.size());
            } else if (text_[i] == '!' || text_[i] == '&') {
                while (i < text_.size() && !blank(i)) {
                    ++i;
                }
            } else {
                break;
            }
        }
        if (i >= text_.size() || (text_[i] != '"' && text_[i] != '\'')) {
            return;
        }
        const char quote = text_[i];
        for (std::size_t k = i + 1; k < text_.size(); ++k) {
            // A backslash in double quotes takes the next character with it, so \" does not close
            // the scalar. In single quotes a doubled quote stands for one, as in 'it''s'.
            if (quote == '"' && text_[k] == '\\') {
                ++k;
            } else if (text_[k] == quote) {
                if (quote == '\'' && k + 1 < text_.size() && text_[k + 1] == '\'') {
                    ++k;
                } else {
                    return;
                }
            }
        }
        throw UnclosedQuote(mark_at(mark, i), "the quoted scalar that starts here has no closing quote: "
                                              "it runs to the end of the file");
    }

    void open_frame(bool is_map, const std::string& tag, const YAML::Mark& mark, YAML::anchor_t anchor) {
        Frame frame;
        frame.is_map = is_map;
        frame.tag = tag;
        frame.mark = mark;
        frame.anchor = anchor;
        stack_.push_back(std::move(frame));
    }

    // Runs first in the events that may carry an anchor, so the name is known to an alias inside
    // the node. The reset keeps a name from sticking to a later node.
    void note_anchor(YAML::anchor_t anchor) {
        if (anchor != YAML::NullAnchor && pending_anchor_name_) {
            anchor_names_[anchor] = *pending_anchor_name_;
        }
        pending_anchor_name_.reset();
    }

    bool expecting_key() const { return !stack_.empty() && stack_.back().is_map && !stack_.back().key; }

    // Takes a finished node to its place: the root if nothing is open, the items of an open
    // sequence, or in a mapping first as key and then as value. For a: 1, the first call sets key
    // to a; the second adds the entry and clears key. The anchor is recorded before the value is
    // moved away.
    void complete(LayoutValue value, const YAML::Mark& mark, YAML::anchor_t anchor, bool is_merge_key) {
        if (anchor != YAML::NullAnchor) {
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

    // A view, so the text handed to the constructor must outlive the Builder.
    std::string_view text_;
    std::vector<std::size_t> line_starts_;
    // One for the whole document, so a node shared through aliases is numbered once across its
    // mappings.
    KeyIdentity keys_;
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

}  // namespace

LayoutValue parse_document(const std::string& text) {
    std::istringstream stream{text};
    YAML::Parser parser(stream);
    Builder builder(text);
    if (!parser.HandleNextDocument(builder) || !builder.has_root()) {
        return LayoutValue::null();
    }
    SecondDocument rest;
    // With nothing left in the stream this calls no handler and returns false. The result is not
    // needed, as a further document makes itself known by throwing.
    parser.HandleNextDocument(rest);
    return builder.root();
}

}  // namespace orvane::ui::detail
