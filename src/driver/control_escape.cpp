/*
 * Rewrites an XML body so that characters XML 1.0 forbids, and carriage returns a parser would
 * change, survive parsing, and restores them in the parsed text. Each such character becomes
 * ESCAPE followed by a one-character marker, and an ESCAPE already in the body is doubled, so the
 * two cannot be confused. escape_controls() makes one pass over the whole body; Unescaper takes
 * the text back in pieces of any size, holds a sequence split between them, and needs flush()
 * after the last. read_as_utf8() tells whether a body counts as UTF-8, the encoding whose bytes
 * the escaping matches.
 */
#include "control_escape.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "xml_text.h"

namespace orvane::kestrun::xmlrpc::detail {
namespace {

constexpr std::string_view U_FFFE = "\xEF\xBF\xBE";
constexpr std::string_view U_FFFF = "\xEF\xBF\xBF";
// Both letters lie above '_', the last marker control_marker() gives a control, so no marker has
// two meanings.
constexpr char U_FFFE_MARKER = 'e';
constexpr char U_FFFF_MARKER = 'f';
constexpr char32_t ESCAPE_CODE_POINT = 0x10FFFD;

bool forbidden_control(unsigned char byte) {
    return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r';
}

// Maps 0x00 to '@', 0x01 to 'A', '\r' (0x0D) to 'M' and 0x1F to '_'; unmarked() reverses it.
char control_marker(unsigned char byte) {
    return static_cast<char>('@' + byte);
}

int digit_value(char c, bool hex) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (hex && c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (hex && c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The length of the character reference to ESCAPE that `text` starts with
// (decimal or hexadecimal, any leading zeros), else 0.
std::size_t reference_to_escape(std::string_view text) {
    if (!text.starts_with("&#")) {
        return 0;
    }
    // Only a lower-case x starts a hexadecimal reference in XML, though its digits may have either
    // case.
    const bool hex = text.size() > 2 && text[2] == 'x';
    const std::size_t first = hex ? 3 : 2;
    std::size_t at = first;
    std::uint32_t value = 0;
    for (; at < text.size(); ++at) {
        const int digit = digit_value(text[at], hex);
        if (digit < 0) {
            break;
        }
        value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
        // Leaving at the first value beyond Unicode's range keeps the next multiplication inside
        // 32 bits, however many digits follow.
        if (value > 0x10FFFF) {
            return 0;
        }
    }
    if (at == first || at == text.size() || text[at] != ';' || value != ESCAPE_CODE_POINT) {
        return 0;
    }
    // Counts the semicolon too: "&#x10FFFD;" gives 10, as does its decimal form "&#1114109;".
    return at + 1;
}

// One pass over the body, which follows markup only as far as it needs to
// tell text from the rest and to count the open elements.
class Escaper {
public:
    explicit Escaper(std::string_view body) : body_(body) {}

    // Returns nullopt when nothing had to be replaced, so an unchanged body costs no copy. Each
    // turn tries the escapes that hold everywhere first; step() sees only what they leave.
    std::optional<std::string> run() {
        while (at_ < body_.size()) {
            if (place_ == Place::text) {
                skip_plain_text();
                if (at_ == body_.size()) {
                    break;
                }
            }
            if (!escape_character()) {
                step();
            }
        }
        if (out_) {
            out_->append(body_.substr(copied_));
        }
        return std::move(out_);
    }

private:
    enum class Place { text, tag, comment, instruction, cdata, declaration };

    bool at(std::string_view what) const { return body_.compare(at_, what.size(), what) == 0; }

    // Writes ESCAPE and `marker` in place of the `length` bytes at at_.
    void replace(std::size_t length, std::string_view marker) {
        if (!out_) {
            out_.emplace();
            out_->reserve(body_.size() + body_.size() / 8);
        }
        // The untouched bytes since the last replacement go in as one run, then the sequence. For
        // "ab\x01c" this appends "ab", ESCAPE and 'A'; the "c" follows with the next replacement
        // or at the end of run().
        out_->append(body_.substr(copied_, at_ - copied_)).append(ESCAPE).append(marker);
        at_ += length;
        copied_ = at_;
    }

    void replace(std::size_t length, char marker) { replace(length, std::string_view(&marker, 1)); }

    // What is escaped wherever it is.
    bool escape_character() {
        const auto byte = static_cast<unsigned char>(body_[at_]);
        if (forbidden_control(byte)) {
            replace(1, control_marker(byte));
        } else if (byte == 0xEF && at(U_FFFE)) {
            replace(U_FFFE.size(), U_FFFE_MARKER);
        } else if (byte == 0xEF && at(U_FFFF)) {
            replace(U_FFFF.size(), U_FFFF_MARKER);
        } else if (byte == 0xF4 && at(ESCAPE)) {
            // Doubled, so that the reverse pass reads one literal ESCAPE and not the start of a
            // marked character.
            replace(ESCAPE.size(), ESCAPE);
        } else {
            return false;
        }
        return true;
    }

    void step() {
        switch (place_) {
        case Place::text: text(); break;
        case Place::tag:
        case Place::declaration: tag(); break;
        case Place::comment: skip_to_end("-->"); break;
        case Place::instruction: skip_to_end("?>"); break;
        case Place::cdata:
            // CDATA keeps markup literal, but a parser still normalises line ends in it, so '\r'
            // needs its marker here as well.
            if (body_[at_] == '\r') {
                replace(1, control_marker('\r'));
            } else {
                skip_to_end("]]>");
            }
            break;
        }
    }

    // Text up to the next byte that may need a look: a control, markup, a
    // reference, or the first byte of U+FFFE, U+FFFF or ESCAPE.
    void skip_plain_text() {
        // Tab, newline and '\r' count as not plain too, as every byte below 0x20 does; text() then
        // steps over the first two one at a time.
        static constexpr auto PLAIN = [] {
            std::array<bool, 256> plain{};
            for (std::size_t byte = 0x20; byte < plain.size(); ++byte) {
                plain[byte] = byte != '<' && byte != '&' && byte != 0xEF && byte != 0xF4;
            }
            return plain;
        }();
        while (at_ < body_.size() && PLAIN[static_cast<unsigned char>(body_[at_])]) {
            ++at_;
        }
    }

    void text() {
        const char c = body_[at_];
        // A parser would turn '\r' or "\r\n" into '\n'. Outside the root element '\r' must stay as
        // it is: there it is mere whitespace, while an escape sequence would be character data,
        // which XML does not allow in that place.
        if (c == '\r' && open_elements_ > 0) {
            replace(1, control_marker('\r'));
        } else if (c == '&' && reference_to_escape(body_.substr(at_)) > 0) {
            // The parser would expand the reference to a bare ESCAPE, which the reverse pass could
            // take for the start of a sequence. It is written as a doubled ESCAPE instead.
            replace(reference_to_escape(body_.substr(at_)), ESCAPE);
        } else if (c == '<') {
            open_markup();
        } else {
            ++at_;
        }
    }

    void open_markup() {
        // The longer openings are tested before "<!", which they also begin with. Stepping over
        // the whole opening keeps its own dashes from counting towards the end, so "<!-->" does
        // not close the comment.
        if (at("<!--")) {
            place_ = Place::comment;
            at_ += 4;
        } else if (at("<![CDATA[")) {
            place_ = Place::cdata;
            at_ += 9;
        } else if (at("<?")) {
            place_ = Place::instruction;
            at_ += 2;
        } else if (at("<!")) {
            place_ = Place::declaration;
            at_ += 2;
        } else {
            place_ = Place::tag;
            end_tag_ = at("</");
            ++at_;
        }
    }

    // Inside a tag or a declaration, whose quoted values may hold '>'.
    void tag() {
        const char c = body_[at_];
        if (quote_ != 0) {
            // Only the quote character that opened the value closes it; the other kind is ordinary
            // inside.
            quote_ = c == quote_ ? 0 : quote_;
        } else if (c == '"' || c == '\'') {
            quote_ = c;
        } else if (c == '>') {
            if (place_ == Place::tag && end_tag_) {
                // An end tag without a start tag leaves the count at 0 instead of wrapping the
                // unsigned value round.
                open_elements_ -= std::min<std::size_t>(open_elements_, 1);
            } else if (place_ == Place::tag && body_[at_ - 1] != '/') {
                // "<a/>" opens nothing. Reading the byte before is in range, as a tag has at least
                // its '<' behind at_.
                ++open_elements_;
            }
            place_ = Place::text;
        }
        ++at_;
    }

    void skip_to_end(std::string_view end) {
        if (at(end)) {
            at_ += end.size();
            place_ = Place::text;
        } else {
            ++at_;
        }
    }

    std::string_view body_;
    std::size_t at_ = 0;
    std::size_t copied_ = 0;  // body_ up to here is in out_, when there is one
    std::optional<std::string> out_;
    Place place_ = Place::text;
    bool end_tag_ = false;
    char quote_ = 0;
    std::size_t open_elements_ = 0;
};

// The text a marker stands for; nullopt for none.
std::optional<std::string_view> unmarked(char marker) {
    // Indexed by the control's own value. The views returned point into this static array and have
    // an explicit length of 1, so the NUL byte is kept.
    static constexpr char CONTROLS[] = "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d"
                                       "\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b"
                                       "\x1c\x1d\x1e\x1f";
    if (marker >= '@' && marker <= '_') {
        return std::string_view(&CONTROLS[marker - '@'], 1);
    }
    if (marker == U_FFFE_MARKER) {
        return U_FFFE;
    }
    if (marker == U_FFFF_MARKER) {
        return U_FFFF;
    }
    return std::nullopt;
}

// Whether `rest`, which starts with ESCAPE's first byte, ends before the
// sequence it begins is whole.
bool cut_short(std::string_view rest) {
    // ESCAPE at the very end still lacks its marker, and one followed by only part of a second
    // ESCAPE may yet prove to be doubled. Both have to wait for more input.
    if (rest.starts_with(ESCAPE)) {
        const auto marker = rest.substr(ESCAPE.size());
        return marker.size() < ESCAPE.size() && ESCAPE.starts_with(marker);
    }
    return rest.size() < ESCAPE.size() && ESCAPE.starts_with(rest);
}

}  // namespace

bool read_as_utf8(std::string_view body) {
    if (body.starts_with("\xEF\xBB\xBF")) {
        body.remove_prefix(3);
    } else if (body.starts_with("\xFE\xFF") || body.starts_with("\xFF\xFE")) {
        return false;
    }
    // A zero among the first two bytes points to UTF-16 or UTF-32 without a byte order mark.
    if (body.substr(0, 2).find('\0') != std::string_view::npos) {
        return false;
    }
    // Without an XML declaration the encoding defaults to UTF-8. The whitespace test keeps
    // "<?xml-stylesheet" from passing as a declaration.
    if (!body.starts_with("<?xml") || body.size() < 6 ||
        XML_WHITESPACE.find(body[5]) == std::string_view::npos) {
        return true;
    }
    std::string_view rest = body.substr(5);
    const auto skip_whitespace = [&] {
        // find_first_not_of() gives npos when only whitespace is left; the minimum turns that into
        // removing all of it.
        rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(XML_WHITESPACE)));
    };
    // Each turn reads one name="value" pair. Reaching "?>" without an encoding means UTF-8; a
    // malformed declaration yields false.
    for (;;) {
        skip_whitespace();
        if (rest.starts_with("?>")) {
            return true;
        }
        const auto name_end = std::min(
            rest.size(), rest.find_first_not_of("abcdefghijklmnopqrstuvwxyz"));
        const auto name = rest.substr(0, name_end);
        rest.remove_prefix(name_end);
        skip_whitespace();
        if (name.empty() || !rest.starts_with('=')) {
            return false;
        }
        rest.remove_prefix(1);
        skip_whitespace();
        if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) {
            return false;
        }
        const auto close = rest.find(rest.front(), 1);
        if (close == std::string_view::npos) {
            return false;
        }
        const auto value = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        if (name == "encoding") {
            constexpr std::string_view UTF8 = "utf-8";
            // Compares without regard to ASCII case and also requires equal length: "UTF-8"
            // matches, "utf8" does not.
            return std::equal(value.begin(), value.end(), UTF8.begin(), UTF8.end(),
                              [](char a, char b) {
                                  return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
                              });
        }
    }
}

std::optional<std::string> escape_controls(std::string_view body) {
    return Escaper(body).run();
}

void Unescaper::append(std::string_view piece, std::string& out) {
    std::string joined;
    if (!carry_.empty()) {
        // piece is redirected to joined, which therefore has to live until the function returns.
        joined = std::move(carry_);
        carry_.clear();
        joined.append(piece);
        piece = joined;
    }
    std::size_t at = 0;
    for (auto found = piece.find(ESCAPE.front()); found != std::string_view::npos;
         found = piece.find(ESCAPE.front(), at)) {
        out.append(piece.substr(at, found - at));
        const auto rest = piece.substr(found);
        if (cut_short(rest)) {
            // Everything before the unfinished sequence is already in out. If a piece ends in
            // ESCAPE and the next starts with 'A', the next call joins them and writes 0x01.
            carry_ = rest;
            return;
        }
        at = found + 1;
        // Another character that shares the first byte: only that byte is copied, and the search
        // goes on right after it.
        if (!rest.starts_with(ESCAPE)) {
            out.push_back(rest.front());
            continue;
        }
        at = found + ESCAPE.size();
        const auto marker = rest.substr(ESCAPE.size());
        if (marker.starts_with(ESCAPE)) {
            out.append(ESCAPE);
            at += ESCAPE.size();
        } else if (const auto text = marker.empty() ? std::nullopt : unmarked(marker.front())) {
            out.append(*text);
            ++at;
        } else {
            // No known marker follows, so ESCAPE stands for itself and the character after it is
            // read as ordinary text.
            out.append(ESCAPE);
        }
    }
    out.append(piece.substr(at));
}

// To be called after the last piece: a sequence still unfinished then is passed on unchanged,
// where it would otherwise be lost or joined to the next text.
void Unescaper::flush(std::string& out) {
    out.append(carry_);
    carry_.clear();
}

}  // namespace orvane::kestrun::xmlrpc::detail
