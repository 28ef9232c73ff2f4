#include "orvane/layout.h"

#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <langinfo.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#ifndef _WIN32
#include <iconv.h>
#endif
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <utf8.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "orvane/utf8_path.h"
#include "orvane/yaml11.h"

namespace orvane::ui {

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

struct TextPosition {
    std::size_t line;    // 1-based
    std::size_t column;  // 1-based, in characters
};

std::string describe(const TextPosition& p) { return fmt::format("line {}, column {}", p.line, p.column); }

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
    const std::size_t bad = utf8::find_invalid(text);
    return bad == std::string_view::npos ? std::nullopt : std::optional(bad);
}

// The first fault in text order: a byte that is not UTF-8 or a character
// YAML does not allow.
void check_characters(std::string_view text) {
    const auto bad = first_invalid_utf8(text);
    const auto valid_end = text.begin() + static_cast<std::ptrdiff_t>(bad.value_or(text.size()));
    for (auto it = text.begin(); it != valid_end;) {
        const auto start = it;
        const char32_t c = utf8::unchecked::next(it);
        if (!printable(c)) {
            throw YamlSyntaxError(fmt::format("{}: unacceptable character #x{:04x}: special characters are not allowed",
                                              describe(position_of_offset(text, static_cast<std::size_t>(start - text.begin()))),
                                              static_cast<std::uint32_t>(c)));
        }
    }
    if (bad) {
        throw YamlSyntaxError(fmt::format("{}: invalid UTF-8 byte #x{:02x}", describe(position_of_offset(text, *bad)),
                                          static_cast<unsigned char>(text[*bad])));
    }
}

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

// A quoted scalar without its closing quote.
class UnclosedQuote : public YAML::ParserException {
public:
    using YAML::ParserException::ParserException;
};

// Builds LayoutValues from the parser's events: typing, tags, anchors and
// merge keys. Throws YAML::ParserException so that every reader error gets
// its position the same way.
class Builder : public YAML::EventHandler {
public:
    // `text` is the document the parser reads, with LF line breaks.
    explicit Builder(std::string_view text) : text_(text) {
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

    void OnAnchor(const YAML::Mark&, const std::string& name) override { pending_anchor_name_ = name; }

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        note_anchor(anchor);
        complete(LayoutValue::null(), mark, anchor, false);
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        auto it = anchors_.find(anchor);
        if (it == anchors_.end()) {
            throw YAML::ParserException(mark, fmt::format("the alias *{} refers to a node that contains it; "
                                                          "recursive structures are not supported",
                                                          anchor_names_[anchor]));
        }
        complete(it->second, mark, 0, false);
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        note_anchor(anchor);
        if (tag != "?") {
            check_closing_quote(mark);
        }
        const bool key_position = expecting_key();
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
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        LayoutValue value;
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
        all.insert(all.end(), frame.entries.begin(), frame.entries.end());
        complete(LayoutValue::mapping(without_duplicates(all, keys_)), frame.mark, frame.anchor, false);
    }

private:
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

    void note_anchor(YAML::anchor_t anchor) {
        if (anchor != YAML::NullAnchor && pending_anchor_name_) {
            anchor_names_[anchor] = *pending_anchor_name_;
        }
        pending_anchor_name_.reset();
    }

    bool expecting_key() const { return !stack_.empty() && stack_.back().is_map && !stack_.back().key; }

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

    std::string_view text_;
    std::vector<std::size_t> line_starts_;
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

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

#ifndef _WIN32
class IconvHandle {
public:
    IconvHandle(const char* to, const char* from) : handle_(iconv_open(to, from)) {}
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
#endif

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

#ifdef _WIN32
// Text in a Windows code page ("cp1252", "1252") to UTF-8.
std::string decode_code_page_text(const std::string& bytes, const std::string& encoding) {
    std::string digits = encoding;
    if (digits.size() > 2 && (digits[0] == 'c' || digits[0] == 'C') && (digits[1] == 'p' || digits[1] == 'P')) {
        digits.erase(0, 2);
    }
    UINT page = 0;
    try {
        std::size_t used = 0;
        page = static_cast<UINT>(std::stoul(digits, &used));
        if (used != digits.size() || !IsValidCodePage(page)) {
            page = 0;
        }
    } catch (const std::exception&) {
        page = 0;
    }
    if (page == 0) {
        throw LayoutReadError("unknown text encoding " + encoding);
    }
    if (bytes.empty()) {
        return {};
    }
    const int in_size = static_cast<int>(bytes.size());
    const int wide_size = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(), in_size, nullptr, 0);
    if (wide_size <= 0) {
        throw LayoutReadError("the text is not valid " + encoding);
    }
    std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
    MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(), in_size, wide.data(), wide_size);
    const int out_size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(out_size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, out.data(), out_size, nullptr, nullptr);
    return out;
}
#endif

std::string read_bytes(const std::string& path) {
    const auto fail = [&](int error) {
        return LayoutReadError(fmt::format("Cannot read the layout file {}: {}", path, std::strerror(error)));
    };
#ifdef _WIN32
    FileHandle file(::_wfopen(utils::path_from_utf8(path).c_str(), L"rb"));
#else
    FileHandle file(std::fopen(path.c_str(), "rb"));
#endif
    if (!file) {
#ifdef _WIN32
        // Windows refuses to open a folder as a file: say what it is.
        std::error_code ec;
        if (errno == EACCES && std::filesystem::is_directory(utils::path_from_utf8(path), ec)) {
            throw fail(EISDIR);
        }
#endif
        throw fail(errno);
    }
    struct stat info {};
    if (::fstat(::fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode)) {
        throw fail(EISDIR);
    }
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
        bytes.append(buffer, got);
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
std::string with_unix_line_breaks(std::string_view text) {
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

// Throws YAML::Exception.
LayoutValue parse_document(const std::string& text) {
    std::istringstream stream{text};
    YAML::Parser parser(stream);
    Builder builder(text);
    if (!parser.HandleNextDocument(builder) || !builder.has_root()) {
        return LayoutValue::null();
    }
    SecondDocument rest;
    parser.HandleNextDocument(rest);
    return builder.root();
}

}  // namespace

LayoutValue parse_layout_text(const std::string& input) {
    std::string_view view = input;
    if (view.starts_with(UTF8_BOM)) {
        view.remove_prefix(UTF8_BOM.size());
    }
    const std::string text = with_unix_line_breaks(view);
    check_characters(text);
    const auto syntax_error = [&](const YAML::Exception& e) {
        return YamlSyntaxError(describe(position_of_mark(text, e.mark)) + ": " + e.msg);
    };
    try {
        return parse_document(text);
    } catch (const YAML::Exception& e) {
        if (e.msg == YAML::ErrorMsg::EOF_IN_SCALAR) {
            // Where the file does not end in a line break, yaml-cpp reports an
            // unclosed quoted scalar at the end; read it once more with one to
            // say where the scalar starts.
            try {
                parse_document(text + "\n");
            } catch (const UnclosedQuote& unclosed) {
                throw syntax_error(unclosed);
            } catch (const YAML::Exception&) {
            }
        }
        throw syntax_error(e);
    }
}

#ifdef _WIN32
// The ANSI code page, as "cp" and its number; UTF-8 when that is the code page.
std::string system_text_encoding() {
    const UINT page = GetACP();
    return page == CP_UTF8 ? "UTF-8" : "cp" + std::to_string(page);
}
#else
std::string system_text_encoding() {
    const char* codeset = nl_langinfo(CODESET);
    const std::string name = codeset != nullptr ? codeset : "";
    const std::string n = normalised_encoding_name(name);
    if (n.empty() || n == "UTF8" || n == "ANSIX3.41968" || n == "ASCII" || n == "USASCII") {
        return "UTF-8";
    }
    return name;
}
#endif

std::string decode_layout_text(const std::string& bytes, const std::string& encoding) {
    if (is_utf8_name(encoding)) {
        if (auto bad = first_invalid_utf8(bytes)) {
            throw LayoutReadError(fmt::format("invalid UTF-8 byte #x{:02x} at {}",
                                              static_cast<unsigned char>(bytes[*bad]),
                                              describe(position_of_offset(bytes, *bad))));
        }
        return bytes;
    }
#ifdef _WIN32
    return decode_code_page_text(bytes, encoding);
#else
    IconvHandle converter("UTF-8", encoding.c_str());
    if (!converter.valid()) {
        throw LayoutReadError("unknown text encoding " + encoding);
    }
    std::string out;
    std::string chunk(4096, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* outp = chunk.data();
        std::size_t out_left = chunk.size();
        const std::size_t result = iconv(converter.get(), &in, &in_left, &outp, &out_left);
        out.append(chunk.data(), chunk.size() - out_left);
        if (result == static_cast<std::size_t>(-1) && errno != E2BIG) {
            const std::size_t offset = bytes.size() - in_left;
            throw LayoutReadError(fmt::format("byte #x{:02x} at byte offset {} is not valid {}",
                                              static_cast<unsigned char>(bytes[offset]), offset, encoding));
        }
    }
    return out;
#endif
}

LayoutValue read_layout_file(const std::string& path) {
    const std::string bytes = read_bytes(path);
    // A file that starts with the UTF-8 byte order mark says it is UTF-8,
    // whatever the system's encoding (Windows' ANSI code page would garble it).
    const std::string encoding =
        std::string_view(bytes).starts_with(UTF8_BOM) ? std::string("UTF-8") : system_text_encoding();
    std::string text;
    try {
        text = decode_layout_text(bytes, encoding);
    } catch (const LayoutReadError& e) {
        throw LayoutReadError(fmt::format("Cannot decode the layout file {} as {}: {}", path, encoding, e.what()));
    }
    return parse_layout_text(text);
}

}  // namespace orvane::ui
