/*
 * Builds the XML of an XML-RPC call and reads an answer into a value or a fault. encode_call
 * checks and escapes its argument; decode_answer runs an AnswerReader, whose expat callbacks keep
 * a stack of open elements and pass each finished value up to its parent. The helpers throw
 * Refusal on bad input, which the callbacks hold until expat has returned; read then reports it as
 * a MalformedAnswerException. Control characters that XML forbids are escaped before parsing and
 * restored as each element closes. outcome_from_result picks a run's status, output, folder and
 * duration out of the decoded value.
 */
#include "orvane/xmlrpc_codec.h"

#include <expat.h>
#include <utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "orvane/kestrun.h"
#include "orvane/utils.h"

namespace orvane::kestrun::xmlrpc {
namespace {

constexpr std::string_view XML_WHITESPACE = " \t\r\n";

bool is_whitespace(std::string_view text) {
    return text.find_first_not_of(XML_WHITESPACE) == std::string_view::npos;
}

// The result is a view into the caller's text, or an empty view when there is nothing but
// whitespace.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(XML_WHITESPACE);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(XML_WHITESPACE) - first + 1);
}

// The first 40 characters of a text from the answer, for a message; never
// cut inside a character.
std::string_view cut(std::string_view text) {
    constexpr std::size_t LIMIT = 40;
    auto it = text.begin();
    for (std::size_t count = 0; it != text.end() && count < LIMIT; ++count) {
        const auto start = it;
        try {
            utf8::next(it, text.end());
        } catch (const utf8::exception&) {
            // A byte that is not valid UTF-8 counts as one character, so the loop moves on
            // whatever the answer holds.
            it = start + 1;
        }
    }
    return text.substr(0, static_cast<std::size_t>(it - text.begin()));
}

// A text from the answer as a message shows it: cut, and quoted.
std::string shown(std::string_view text) {
    const auto kept = cut(text);
    // The dots stand outside the quotes, so they cannot be taken for part of the text.
    return python_repr(kept) + (kept.size() < text.size() ? "..." : "");
}

// printable's binary search needs these ranges sorted by their first code point and free of
// overlaps. Both ends belong to the range.
constexpr std::pair<char32_t, char32_t> NONPRINTABLE[] = {
#include "nonprintable_ranges.inc"
};

bool printable(char32_t cp) {
    // Finds the first range that starts after cp; only the one before it can contain cp. With no
    // range before it, cp lies below them all and is printable.
    const auto it = std::upper_bound(std::begin(NONPRINTABLE), std::end(NONPRINTABLE), cp,
                                     [](char32_t c, const auto& range) { return c < range.first; });
    return it == std::begin(NONPRINTABLE) || cp > std::prev(it)->second;
}

// Why a value or the answer's structure cannot be read.
struct Refusal {
    std::string reason;
};

[[noreturn]] void refuse(std::string reason) {
    throw Refusal{std::move(reason)};
}

// Reads the whole trimmed text as a decimal integer of type Int. The type and range arguments
// serve the messages only.
template <class Int>
Int read_integer(std::string_view text, const char* type, const char* range) {
    std::string_view digits = trimmed(text);
    // std::from_chars takes a minus sign but no plus. The plus is dropped only before a digit, so
    // "+7" gives 7 while "+-7" keeps it and is refused.
    if (digits.size() > 1 && digits.front() == '+' && digits[1] >= '0' && digits[1] <= '9') {
        digits.remove_prefix(1);
    }
    Int value{};
    const auto* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value);
    // Tested first so that a number too large for Int gets its own message: 3000000000 as an int
    // is out of range, not "not an integer".
    if (error == std::errc::result_out_of_range) {
        refuse(fmt::format("<{}> value {} does not fit in {}", type, shown(text), range));
    }
    // The test of stop refuses trailing characters: for "12x" from_chars succeeds with 12 but
    // stops at the x.
    if (digits.empty() || error != std::errc() || stop != end) {
        refuse(fmt::format("<{}> value {} is not an integer", type, shown(text)));
    }
    return value;
}

double read_double(std::string_view text) {
    std::string_view number = trimmed(text);
    // As in read_integer, but a point may follow the plus too: "+.5" is read as ".5". "+inf" keeps
    // its plus and is refused.
    if (number.size() > 1 && number.front() == '+' &&
        ((number[1] >= '0' && number[1] <= '9') || number[1] == '.')) {
        number.remove_prefix(1);
    }
    double value = 0;
    const auto* end = number.data() + number.size();
    const auto [stop, error] = std::from_chars(number.data(), end, value);
    // A number beyond the range of double, such as 1e999, also sets error and is refused with this
    // message.
    if (number.empty() || error != std::errc() || stop != end) {
        refuse(fmt::format("<double> value {} is not a number", shown(text)));
    }
    return value;
}

bool read_boolean(std::string_view text) {
    const auto digit = trimmed(text);
    if (digit != "0" && digit != "1") {
        refuse(fmt::format("<boolean> value {} is neither 0 nor 1", shown(text)));
    }
    return digit == "1";
}

// Decodes padded base64 and ignores whitespace between the symbols. Text with no symbols gives
// empty bytes.
Base64 read_base64(std::string_view text) {
    // Maps a byte to its 6-bit value, or to -1 outside the alphabet. It is built once, on the
    // first call.
    static const auto VALUES = [] {
        std::array<signed char, 256> values{};
        values.fill(-1);
        constexpr std::string_view alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < alphabet.size(); ++i) {
            values[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
        }
        return values;
    }();
    Base64 out;
    out.bytes.reserve(text.size() / 4 * 3);
    std::uint32_t buffer = 0;
    int bits = 0;
    std::size_t symbols = 0;
    std::size_t padding = 0;
    for (const char c : text) {
        if (XML_WHITESPACE.find(c) != std::string_view::npos) {
            continue;
        }
        ++symbols;
        if (c == '=') {
            ++padding;
            continue;
        }
        const int value = VALUES[static_cast<unsigned char>(c)];
        // A symbol after an '=' is refused as well, so padding can stand only at the end.
        if (value < 0 || padding > 0) {
            refuse("<base64> value " + shown(text) + " is not base64");
        }
        // Six bits come in per symbol and eight go out per byte. For "TQ==", T is 19 and Q is 16,
        // so buffer is 19 * 64 + 16 = 1232 with 12 bits; shifted right by 4 that gives 77, the
        // letter M. Bits already written stay in buffer above the pending ones, where the mask and
        // the unsigned shift discard them.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    // Padding counts as symbols, so "TQ" fails the first test. The second catches "T===", which
    // has four symbols but too few bits for a byte.
    if (symbols % 4 != 0 || padding > 2) {
        refuse("<base64> value " + shown(text) + " is not padded base64");
    }
    return out;
}

// "YYYYMMDDThh:mm:ss" or "YYYY-MM-DDThh:mm:ss", then an optional fraction of
// a second and an optional "Z".
DateTime read_datetime(std::string_view text) {
    std::string_view rest = trimmed(text);
    // Throws through refuse, so the lambdas below do not go on after calling it.
    const auto fail = [&] {
        refuse("<dateTime.iso8601> value " + shown(text) + " is not a date and time");
    };
    // Takes exactly `digits` decimal digits off the front of rest and checks the value against
    // both bounds, which are inclusive.
    const auto number = [&](std::size_t digits, int low, int high) {
        if (rest.size() < digits) {
            fail();
        }
        int value = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            if (rest[i] < '0' || rest[i] > '9') {
                fail();
            }
            value = value * 10 + (rest[i] - '0');
        }
        if (value < low || value > high) {
            fail();
        }
        rest.remove_prefix(digits);
        return value;
    };
    const auto expect = [&](char c) {
        if (rest.empty() || rest.front() != c) {
            fail();
        }
        rest.remove_prefix(1);
    };
    // The fifth character settles the form: with a dash there, both dashes are required; without
    // it, neither is accepted.
    const bool dashes = rest.size() > 4 && rest[4] == '-';
    DateTime dt;
    dt.year = number(4, 0, 9999);
    if (dashes) {
        expect('-');
    }
    dt.month = number(2, 1, 12);
    if (dashes) {
        expect('-');
    }
    // The day is checked against 31 whatever the month.
    dt.day = number(2, 1, 31);
    expect('T');
    dt.hour = number(2, 0, 23);
    expect(':');
    dt.minute = number(2, 0, 59);
    expect(':');
    dt.second = number(2, 0, 59);
    if (!rest.empty() && rest.front() == '.') {
        rest.remove_prefix(1);
        // The first digit is worth 100000 microseconds, so ".25" gives 200000 + 50000 = 250000.
        // After six digits scale is 0, and further digits are accepted but add nothing.
        int scale = 100000;
        std::size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
            dt.microsecond += (rest[digits] - '0') * scale;
            scale /= 10;
            ++digits;
        }
        if (digits == 0) {
            fail();
        }
        rest.remove_prefix(digits);
    }
    // The "Z" is accepted but not kept: with or without it the result is the same.
    if (rest == "Z") {
        rest.remove_prefix(1);
    }
    if (!rest.empty()) {
        fail();
    }
    return dt;
}

// Python's xmlrpc.server writes a string's C0 control characters raw, which
// XML 1.0 forbids. Before parsing, each one becomes ESCAPE followed by a
// marker ('@' + the byte, as in ^[ for ESC), and each ESCAPE already there
// becomes two; read text is mapped back by unescape_controls.
constexpr std::string_view ESCAPE = "\xF4\x8F\xBF\xBD";  // U+10FFFD, private use

// The byte is unsigned so that the bytes of multi-byte UTF-8 characters, 0x80 and above, do not
// compare as negative and pass for control characters.
bool forbidden_control(unsigned char byte) {
    return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r';
}

// compare shortens the range at the end of body, so a sequence cut off there does not match. `at`
// may equal the size but must not exceed it, or compare throws.
bool is_escape_at(std::string_view body, std::size_t at) {
    return body.compare(at, ESCAPE.size(), ESCAPE) == 0;
}

// Whether expat reads `body` as UTF-8: no UTF-16 byte order mark or zero byte
// at the start, and an XML declaration, if any, that names no encoding or
// UTF-8. Anything else, or a declaration this cannot follow, gives false.
bool read_as_utf8(std::string_view body) {
    if (body.starts_with("\xEF\xBB\xBF")) {
        body.remove_prefix(3);
    } else if (body.starts_with("\xFE\xFF") || body.starts_with("\xFF\xFE")) {
        return false;
    }
    // In UTF-16 without a byte order mark, the opening '<' has a zero byte beside it.
    if (body.substr(0, 2).find('\0') != std::string_view::npos) {
        return false;
    }
    // Whitespace must follow the five characters, since a processing instruction such as
    // xml-stylesheet begins with them too and is no declaration.
    if (!body.starts_with("<?xml") || body.size() < 6 ||
        XML_WHITESPACE.find(body[5]) == std::string_view::npos) {
        return true;
    }
    std::string_view rest = body.substr(5);
    const auto skip_whitespace = [&] {
        // With only whitespace left, find_first_not_of gives npos; min turns that into "remove
        // everything".
        rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(XML_WHITESPACE)));
    };
    // Each pass consumes one name="value" pair or returns, so the loop ends. Pairs other than
    // encoding are stepped over.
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
        // The value ends at the same kind of quote that opened it. For "UTF-8" in quotes close is
        // 6, and the value is the 5 characters from position 1.
        const auto close = rest.find(rest.front(), 1);
        if (close == std::string_view::npos) {
            return false;
        }
        const auto value = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        if (name == "encoding") {
            constexpr std::string_view UTF8 = "utf-8";
            return std::equal(value.begin(), value.end(), UTF8.begin(), UTF8.end(),
                              [](char a, char b) {
                                  // Only the declared name is lowered, by hand and for ASCII
                                  // alone, as the constant is lower case already.
                                  return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
                              });
        }
    }
}

// `body` with its forbidden control characters and ESCAPEs escaped; nullopt
// when it holds neither.
std::optional<std::string> escape_controls(std::string_view body) {
    const auto escaped_at = [&](std::size_t at) {
        const auto byte = static_cast<unsigned char>(body[at]);
        // Comparing the first byte spares the full comparison at nearly every position.
        return forbidden_control(byte) || (body[at] == ESCAPE.front() && is_escape_at(body, at));
    };
    std::size_t at = 0;
    while (at < body.size() && !escaped_at(at)) {
        ++at;
    }
    if (at == body.size()) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(body.size() + body.size() / 8);
    out.append(body.substr(0, at));
    for (; at < body.size(); ++at) {
        if (!escaped_at(at)) {
            out.push_back(body[at]);
        } else if (body[at] == ESCAPE.front()) {
            out.append(ESCAPE).append(ESCAPE);
            // Steps over the rest of the four bytes just doubled; the loop's own increment adds
            // the last step.
            at += ESCAPE.size() - 1;
        } else {
            // The control byte 0x1B becomes ESCAPE and '[', as 0x40 + 0x1B is 0x5B. A zero byte
            // gets '@' and 0x1F gets '_', the two ends of the range that unescape_controls
            // accepts.
            out.append(ESCAPE).push_back(static_cast<char>('@' + body[at]));
        }
    }
    return out;
}

// Reverses escape_controls in place. It must run once, on an element's complete text: a second run
// would take a restored ESCAPE followed by a letter for a control character.
void unescape_controls(std::string& text) {
    auto found = text.find(ESCAPE);
    if (found == std::string::npos) {
        return;
    }
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (; found != std::string::npos; found = text.find(ESCAPE, at)) {
        out.append(text, at, found - at);
        at = found + ESCAPE.size();
        // The doubled form is tested first and skipped whole. ESCAPE ESCAPE '[' therefore gives
        // ESCAPE and a literal '[', not ESCAPE and a control character.
        if (is_escape_at(text, at)) {
            out.append(ESCAPE);
            at += ESCAPE.size();
        } else if (at < text.size() && text[at] >= '@' && text[at] <= '_') {
            out.push_back(static_cast<char>(text[at] - '@'));
            ++at;
        } else {
            // An ESCAPE with no valid marker after it is kept as it is.
            out.append(ESCAPE);
        }
    }
    out.append(text, at);
    text = std::move(out);
}

// The roles of elements in the answer's grammar. Elements that differ only in how their text is
// read share Kind::scalar and are told apart by Scalar.
enum class Kind {
    method_response, params, param, fault, value, scalar, nil, array, data, struct_, member, name
};
enum class Scalar { int4, i8, double_, boolean, string, base64, datetime };

struct ElementName {
    std::string_view name;
    Kind kind;
    // Read only when kind is Kind::scalar; the other elements keep the default.
    Scalar scalar = Scalar::string;
};

// Names are compared as written, prefix included, because the parser is created without namespace
// handling. "ex:i8" and "ex:nil" are thus plain names here, whatever prefix the answer declares.
constexpr ElementName ELEMENTS[] = {
    {"methodResponse", Kind::method_response},
    {"params", Kind::params},
    {"param", Kind::param},
    {"fault", Kind::fault},
    {"value", Kind::value},
    {"i4", Kind::scalar, Scalar::int4},
    {"int", Kind::scalar, Scalar::int4},
    {"i8", Kind::scalar, Scalar::i8},
    {"ex:i8", Kind::scalar, Scalar::i8},
    {"double", Kind::scalar, Scalar::double_},
    {"boolean", Kind::scalar, Scalar::boolean},
    {"string", Kind::scalar, Scalar::string},
    {"base64", Kind::scalar, Scalar::base64},
    {"dateTime.iso8601", Kind::scalar, Scalar::datetime},
    {"nil", Kind::nil},
    {"ex:nil", Kind::nil},
    {"array", Kind::array},
    {"data", Kind::data},
    {"struct", Kind::struct_},
    {"member", Kind::member},
    {"name", Kind::name},
};

// Which element may hold which.
bool may_hold(Kind parent, Kind child) {
    switch (child) {
    case Kind::method_response: return false;
    case Kind::params:
    case Kind::fault: return parent == Kind::method_response;
    case Kind::param: return parent == Kind::params;
    case Kind::value:
        return parent == Kind::param || parent == Kind::fault || parent == Kind::data ||
               parent == Kind::member;
    case Kind::scalar:
    case Kind::nil:
    case Kind::array:
    case Kind::struct_: return parent == Kind::value;
    case Kind::data: return parent == Kind::array;
    case Kind::member: return parent == Kind::struct_;
    case Kind::name: return parent == Kind::member;
    }
    return false;
}

// Elements whose text is their content; the others hold only whitespace.
bool takes_text(Kind kind) {
    // nil is listed so that its text is collected and end() can refuse it with a message of its
    // own. value is listed because bare text in it is a string.
    return kind == Kind::value || kind == Kind::scalar || kind == Kind::name || kind == Kind::nil;
}

// What has been read so far of one open element. start() pushes it, text() and the children's
// end() fill it, and its own end() takes it off and hands the result to the parent.
struct Frame {
    std::string_view element;  // one of ELEMENTS' names
    Kind kind;
    Scalar scalar;
    std::string text;
    // params and methodResponse use it as well, to pass the value upwards, and data uses it for a
    // moment before the value joins its array.
    std::optional<Value> value;       // value, param, fault, member: the value inside
    std::optional<std::string> name;  // member
    // When data closes, the frame of the enclosing array takes this over.
    Array array;                      // data
    Struct members;                   // struct
    bool has_element_child = false;
};

struct ParserFree {
    void operator()(XML_Parser parser) const noexcept { XML_ParserFree(parser); }
};
using ParserHandle = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree>;

// Reads one answer, then is spent: the stack, the depth and the results are not reset, so each
// answer needs a new object. Expat is a C library that exceptions must not cross, hence every
// callback goes through guarded.
class AnswerReader {
public:
    Answer read(std::string_view body) {
        // No encoding is forced, so expat goes by the byte order mark or the XML declaration.
        parser_.reset(XML_ParserCreate(nullptr));
        if (!parser_) {
            throw std::bad_alloc();
        }
        XML_Parser p = parser_.get();
        // Expat hands this pointer back to each callback, where guarded turns it into the reader
        // again.
        XML_SetUserData(p, this);
        XML_SetElementHandler(p, &AnswerReader::on_start, &AnswerReader::on_end);
        XML_SetCharacterDataHandler(p, &AnswerReader::on_text);
        XML_SetStartDoctypeDeclHandler(p, &AnswerReader::on_doctype);
        XML_SetEntityDeclHandler(p, &AnswerReader::on_entity);
        XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);

        // Must outlive the parse loop, since body and input_ become views of it.
        std::optional<std::string> escaped;
        if (read_as_utf8(body)) {
            escaped = escape_controls(body);
        }
        if (escaped) {
            body = *escaped;
        }
        escaped_ = escaped.has_value();
        input_ = body;

        // XML_Parse takes an int length.
        constexpr std::size_t CHUNK = std::size_t{1} << 24;
        // Runs at least once, so that an empty body also reaches expat as a final piece and gets
        // its error. The pieces hold up to 1 << 24 bytes, and only the last one is flagged as
        // final.
        do {
            const std::size_t size = std::min(body.size(), CHUNK);
            const bool last = size == body.size();
            const auto status =
                XML_Parse(p, body.data(), static_cast<int>(size), last ? XML_TRUE : XML_FALSE);
            body.remove_prefix(size);
            if (status != XML_STATUS_OK) {
                break;
            }
        } while (!body.empty());

        // Our own reasons come before expat's: after XML_StopParser expat reports only that
        // parsing was aborted, which would hide them.
        if (failure_) {
            std::rethrow_exception(failure_);
        }
        if (refusal_) {
            malformed(*refusal_);
        }
        if (XML_GetErrorCode(p) != XML_ERROR_NONE) {
            malformed(fmt::format("{} at line {}, column {}", XML_ErrorString(XML_GetErrorCode(p)),
                                  XML_GetCurrentLineNumber(p), XML_GetCurrentColumnNumber(p)));
        }
        // A complete methodResponse sets exactly one of the two: it holds a single child, and
        // neither params nor fault can close without a value.
        if (!answer_.value && !answer_.fault) {
            malformed("no methodResponse");
        }
        return std::move(answer_);
    }

private:
    [[noreturn]] static void malformed(const std::string& reason) {
        throw MalformedAnswerException("Malformed XML-RPC answer: " + reason);
    }

    // Runs a handler's work; a failure stops the parser and is kept for read().
    template <class Work>
    static void guarded(void* user, Work&& work) noexcept {
        auto& self = *static_cast<AnswerReader*>(user);
        // Expat may still call a handler after XML_StopParser, such as the end handler of an empty
        // element. Returning here keeps the first reason and leaves alone a stack that no longer
        // matches the document.
        if (self.refusal_ || self.failure_) {
            return;
        }
        try {
            work(self);
        } catch (const Refusal& r) {
            self.refusal_ = r.reason;
            XML_StopParser(self.parser_.get(), XML_FALSE);
        } catch (...) {
            // Anything but a Refusal, such as std::bad_alloc, is no fault of the answer; read()
            // rethrows it with its own type.
            self.failure_ = std::current_exception();
            XML_StopParser(self.parser_.get(), XML_FALSE);
        }
    }

    static void on_doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*,
                           int) noexcept {
        guarded(user, [](AnswerReader&) { refuse("a DOCTYPE is not allowed in an answer"); });
    }

    static void on_entity(void* user, const XML_Char*, int, const XML_Char*, int,
                          const XML_Char*, const XML_Char*, const XML_Char*,
                          const XML_Char*) noexcept {
        // Entities are declared inside a DOCTYPE, where on_doctype has already stopped the parse;
        // this refusal stands behind it.
        guarded(user, [](AnswerReader&) { refuse("an entity declaration is not allowed"); });
    }

    // Attributes are ignored, whatever the element.
    static void on_start(void* user, const XML_Char* name, const XML_Char**) noexcept {
        guarded(user, [name](AnswerReader& self) { self.start(name); });
    }

    static void on_end(void* user, const XML_Char*) noexcept {
        guarded(user, [](AnswerReader& self) { self.end(); });
    }

    static void on_text(void* user, const XML_Char* text, int length) noexcept {
        guarded(user, [&](AnswerReader& self) {
            // Expat's text has no terminating zero, so the length is needed.
            self.text(std::string_view(text, static_cast<std::size_t>(length)));
        });
    }

    // Checks an opening element against its parent and pushes its frame. All refusals come before
    // the push.
    void start(std::string_view name) {
        const auto* known = std::find_if(std::begin(ELEMENTS), std::end(ELEMENTS),
                                         [&](const ElementName& e) { return e.name == name; });
        if (known == std::end(ELEMENTS)) {
            refuse(fmt::format("unknown element <{}>", cut(name)));
        }
        if (stack_.empty()) {
            if (known->kind != Kind::method_response) {
                refuse(fmt::format("the answer is <{}>, not <methodResponse>", cut(name)));
            }
        } else {
            Frame& parent = stack_.back();
            if (!may_hold(parent.kind, known->kind)) {
                refuse(fmt::format("<{}> inside <{}>", name, parent.element));
            }
            // data and struct hold any number of children, and member holds two different ones,
            // checked below. The rest take one at most.
            const bool single = parent.kind != Kind::data && parent.kind != Kind::struct_ &&
                                parent.kind != Kind::member;
            if (single && parent.has_element_child) {
                refuse(fmt::format("<{}> holds more than one element", parent.element));
            }
            // Whitespace before the type element is layout and is let through. Text after that
            // element is caught in text().
            if (parent.kind == Kind::value && !is_whitespace(parent.text)) {
                refuse("<value> holds text and an element");
            }
            // name and value may come in either order, but each only once.
            if (parent.kind == Kind::member &&
                ((known->kind == Kind::name && parent.name) ||
                 (known->kind == Kind::value && parent.value))) {
                refuse(fmt::format("<member> holds more than one <{}>", name));
            }
            parent.has_element_child = true;
        }
        // Counts the value elements now open, so an array inside an array adds one for each level.
        // The increment happens only for a value, and end() takes it back. The limit also bounds
        // the recursion of to_json over a decoded answer.
        if (known->kind == Kind::value && ++depth_ > MAX_DEPTH) {
            refuse(fmt::format("values nested deeper than {}", MAX_DEPTH));
        }
        // Takes the name from ELEMENTS, not from expat, whose string need not outlive the callback
        // while the frame's view must.
        stack_.push_back(Frame{known->name, known->kind, known->scalar, {}, {}, {}, {}, {}, false});
    }

    void text(std::string_view text) {
        // Expat reports character data only inside the root element, so the stack is not empty
        // here.
        Frame& frame = stack_.back();
        if (takes_text(frame.kind)) {
            if (frame.kind == Kind::value && frame.has_element_child && !is_whitespace(text)) {
                refuse("<value> holds text and an element");
            }
            // Appends, as expat may deliver one element's text in several pieces.
            frame.text.append(text);
            // A character reference to ESCAPE is escaped as a raw one was.
            if (escaped_ && text == ESCAPE &&
                input_[static_cast<std::size_t>(XML_GetCurrentByteIndex(parser_.get()))] == '&') {
                // A raw ESCAPE reaches this point doubled, but one written as a reference was not
                // seen by escape_controls. Without this second copy, a '[' after it would be
                // turned into the control character 0x1B.
                frame.text.append(ESCAPE);
            }
        } else if (!is_whitespace(text)) {
            std::string original(text);
            if (escaped_) {
                // Restores the text first, so that the message shows what the answer held and not
                // the escaped form.
                unescape_controls(original);
            }
            refuse(fmt::format("text {} inside <{}>", shown(original), frame.element));
        }
    }

    // Closes the innermost element: checks that it is complete, then moves its result into the
    // parent's frame or, at the top, into answer_.
    void end() {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        if (escaped_) {
            // Done here and not in text(), because an ESCAPE and its marker may arrive in separate
            // pieces.
            unescape_controls(frame.text);
        }
        // Null only for methodResponse, the one kind whose case below does not use it.
        Frame* parent = stack_.empty() ? nullptr : &stack_.back();
        const auto needs = [&](bool present, const char* what) {
            if (!present) {
                refuse(fmt::format("<{}> without {}", frame.element, what));
            }
        };
        switch (frame.kind) {
        case Kind::scalar: parent->value = scalar(frame); break;
        case Kind::nil:
            if (!is_whitespace(frame.text)) {
                refuse("<nil> holds text");
            }
            parent->value = Nil{};
            break;
        case Kind::value:
            --depth_;
            // A value without a type element is a string: bare abc gives "abc", and an empty value
            // gives "". With a type element, the whitespace around it is dropped.
            parent->value = frame.value ? std::move(*frame.value) : Value(std::move(frame.text));
            if (parent->kind == Kind::data) {
                parent->array.push_back(std::move(*parent->value));
                // Empties the slot again; the elements of data are kept in its array alone.
                parent->value.reset();
            }
            break;
        case Kind::name: parent->name = std::move(frame.text); break;
        case Kind::member:
            needs(frame.name.has_value(), "<name>");
            needs(frame.value.has_value(), "<value>");
            // When a struct repeats a name, the last value wins.
            parent->members.insert_or_assign(std::move(*frame.name), std::move(*frame.value));
            break;
        case Kind::struct_: parent->value = std::move(frame.members); break;
        case Kind::data: parent->array = std::move(frame.array); break;
        case Kind::array:
            // An empty data is a valid empty array, so the test asks whether data was present, not
            // whether it held anything.
            needs(frame.has_element_child, "<data>");
            parent->value = std::move(frame.array);
            break;
        case Kind::param:
            needs(frame.value.has_value(), "<value>");
            parent->value = std::move(frame.value);
            break;
        case Kind::params:
            needs(frame.value.has_value(), "<param>");
            parent->value = std::move(frame.value);
            break;
        case Kind::fault:
            needs(frame.value.has_value(), "<value>");
            // The parent's value is left unset, so methodResponse then stores an empty
            // answer_.value beside the fault.
            answer_.fault = fault(*frame.value);
            break;
        case Kind::method_response:
            needs(frame.has_element_child, "<params> or <fault>");
            answer_.value = std::move(frame.value);
            break;
        }
    }

    static Value scalar(Frame& frame) {
        switch (frame.scalar) {
        case Scalar::int4: return read_integer<std::int32_t>(frame.text, "int", "32 bits");
        // The I8 wrapper keeps the value distinct from a plain int, so type_name and the visitors
        // can tell them apart.
        case Scalar::i8: return I8{read_integer<std::int64_t>(frame.text, "i8", "64 bits")};
        case Scalar::double_: return read_double(frame.text);
        case Scalar::boolean: return read_boolean(frame.text);
        // Strings keep their surrounding whitespace, unlike numbers, booleans and dates, which are
        // trimmed.
        case Scalar::string: return std::move(frame.text);
        case Scalar::base64: return read_base64(frame.text);
        case Scalar::datetime: return read_datetime(frame.text);
        }
        refuse("unknown scalar");
    }

    // Needs a struct with an int faultCode and a string faultString. Types are matched exactly, so
    // an i8 code is refused; further members are ignored.
    static Fault fault(const Value& value) {
        const auto* members = value.get_if<Struct>();
        if (!members) {
            refuse("the fault is " + type_name(value) + ", not struct");
        }
        const auto code = members->find("faultCode");
        const auto string = members->find("faultString");
        // The test against end() must come first, as code->second exists only for a found member.
        if (code == members->end() || !code->second.get_if<std::int32_t>()) {
            refuse("the fault has no int faultCode");
        }
        if (string == members->end() || !string->second.get_if<std::string>()) {
            refuse("the fault has no string faultString");
        }
        return Fault{*code->second.get_if<std::int32_t>(), *string->second.get_if<std::string>()};
    }

    ParserHandle parser_;
    // May view a local string of read(), so it is valid only while read() runs. It spans all the
    // pieces, as expat's byte index counts from the start of the first.
    std::string_view input_;  // what the parser reads
    bool escaped_ = false;    // input_ went through escape_controls
    // The open elements, with the root first and the innermost last.
    std::vector<Frame> stack_;
    std::size_t depth_ = 0;
    Answer answer_;
    // The first Refusal's reason. Once this or failure_ is set, guarded runs no more work.
    std::optional<std::string> refusal_;
    std::exception_ptr failure_;
};

// Looks up `name`; `path` is only for the message. The result refers into parent and lives no
// longer than it does.
const Value& member(const Struct& parent, const std::string& name, const std::string& path) {
    const auto it = parent.find(name);
    if (it == parent.end()) {
        throw MalformedAnswerException("The script result has no member '" + path + "'");
    }
    return it->second;
}

// Matches the type exactly, with no conversion: an i8 is not taken for an int. The result refers
// into value.
template <class T>
const T& expect(const Value& value, const std::string& path, const char* expected) {
    const T* typed = value.get_if<T>();
    if (!typed) {
        throw MalformedAnswerException("The script result's member '" + path + "' is " +
                                       type_name(value) + ", not " + expected);
    }
    return *typed;
}

const std::string& string_member(const Struct& parent, const std::string& name,
                                 const std::string& path) {
    return expect<std::string>(member(parent, name, path), path, "string");
}

// The tool's result status, compared exactly: "Success" and "Failure"; any
// other value says nothing about the run.
RunStatus run_status(std::string_view status) {
    if (status == "Success") {
        return RunStatus::passed;
    }
    if (status == "Failure") {
        return RunStatus::failed;
    }
    return RunStatus::not_applicable;
}

}  // namespace

std::string encode_call(std::string_view method, std::string_view argument) {
    // The whole argument is checked before anything is built. The loop below relies on it: in
    // valid UTF-8 the byte 0xEF can only begin a character.
    const auto bad = utf8::find_invalid(argument.begin(), argument.end());
    if (bad != argument.end()) {
        throw KestrunException(fmt::format(
            "Cannot encode the argument of {}: not UTF-8 at byte {}", method, bad - argument.begin()));
    }
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodCall><methodName>";
    xml.append(method).append("</methodName>\r\n<params>\r\n<param><value><string>");
    // Leaves room for the argument and the closing tags, which take 53 bytes. Escapes may need
    // more, and the string then grows.
    xml.reserve(xml.size() + argument.size() + 64);
    for (std::size_t i = 0; i < argument.size(); ++i) {
        const auto byte = static_cast<unsigned char>(argument[i]);
        switch (byte) {
        // Inside the switch, continue moves on to the next byte of the argument, past the checks
        // below.
        case '&': xml.append("&amp;"); continue;
        case '<': xml.append("&lt;"); continue;
        case '>': xml.append("&gt;"); continue;
        // A raw carriage return would reach the server as a line feed.
        case '\r': xml.append("&#13;"); continue;
        case '\t':
        case '\n': xml.push_back(static_cast<char>(byte)); continue;
        default: break;
        }
        // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
        const bool non_character = byte == 0xEF && argument.substr(i + 1, 1) == "\xBF" &&
                                   (argument.substr(i + 2, 1) == "\xBE" ||
                                    argument.substr(i + 2, 1) == "\xBF");
        // These are refused, not escaped, because XML 1.0 forbids them even as character
        // references.
        if (byte < 0x20 || non_character) {
            throw KestrunException(fmt::format(
                "Cannot encode the argument of {}: XML cannot carry the character at byte {}",
                method, i));
        }
        xml.push_back(static_cast<char>(byte));
    }
    xml.append("</string></value></param>\r\n</params>\r\n</methodCall>\r\n");
    return xml;
}

// A fault is returned as part of the Answer; only an answer that cannot be read throws
// MalformedAnswerException.
Answer decode_answer(std::string_view body) {
    return AnswerReader().read(body);
}

// Expects a struct with a string Output and a struct Result, which holds the strings Status and
// LogFile and a Duration. A missing member or a wrong type throws MalformedAnswerException.
RunOutcome outcome_from_result(const Value& answer) {
    const auto& top = expect<Struct>(answer, "", "struct");
    const auto& result = expect<Struct>(member(top, "Result", "Result"), "Result", "struct");

    RunOutcome outcome;
    // Any string is accepted here: an unknown status becomes not_applicable and does not throw.
    outcome.status = run_status(string_member(result, "Status", "Result/Status"));
    outcome.output = string_member(top, "Output", "Output");
    outcome.folder_path = directory_part(string_member(result, "LogFile", "Result/LogFile"));
    // Duration may be of any type, since to_json converts whatever the member holds.
    outcome.duration = to_json(member(result, "Duration", "Result/Duration"));
    return outcome;
}

// Converts a value and all it contains. JSON has fewer types, so some distinctions are lost: int
// and i8 both become numbers, while base64 and dates become strings.
nlohmann::json to_json(const Value& value) {
    struct Visitor {
        nlohmann::json operator()(std::int32_t v) const { return v; }
        nlohmann::json operator()(const I8& v) const { return v.value; }
        nlohmann::json operator()(double v) const { return v; }
        nlohmann::json operator()(bool v) const { return v; }
        nlohmann::json operator()(const std::string& v) const { return v; }
        nlohmann::json operator()(const Nil&) const { return nullptr; }
        nlohmann::json operator()(const Base64& v) const { return utils::b64_encode(v.bytes); }
        // Writes the dashed form whichever form was read: 20240131T12:30:05.25 comes out as
        // 2024-01-31T12:30:05.250000.
        nlohmann::json operator()(const DateTime& v) const {
            std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", v.year, v.month,
                                           v.day, v.hour, v.minute, v.second);
            // The fraction is left out when it is zero and padded to six digits otherwise, so 5
            // microseconds give .000005.
            if (v.microsecond != 0) {
                text += fmt::format(".{:06}", v.microsecond);
            }
            return text;
        }
        nlohmann::json operator()(const Array& v) const {
            auto array = nlohmann::json::array();
            for (const auto& element : v) {
                array.push_back(to_json(element));
            }
            return array;
        }
        nlohmann::json operator()(const Struct& v) const {
            auto object = nlohmann::json::object();
            for (const auto& [name, element] : v) {
                object[name] = to_json(element);
            }
            return object;
        }
    };
    return std::visit(Visitor{}, value.data);
}

// Names the type as XML-RPC spells it, for messages. A value read from i4 is called int, as both
// are stored alike.
std::string type_name(const Value& value) {
    struct Visitor {
        const char* operator()(std::int32_t) const { return "int"; }
        const char* operator()(const I8&) const { return "i8"; }
        const char* operator()(double) const { return "double"; }
        const char* operator()(bool) const { return "boolean"; }
        const char* operator()(const std::string&) const { return "string"; }
        const char* operator()(const Nil&) const { return "nil"; }
        const char* operator()(const Base64&) const { return "base64"; }
        const char* operator()(const DateTime&) const { return "dateTime.iso8601"; }
        const char* operator()(const Array&) const { return "array"; }
        const char* operator()(const Struct&) const { return "struct"; }
    };
    return std::visit(Visitor{}, value.data);
}

// Quotes a text for a message. Printable characters are copied, while others and stray bytes
// become escapes, so a line break in an answer cannot split the message.
std::string python_repr(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = has_single && !has_double ? '"' : '\'';

    std::string out(1, quote);
    for (auto it = text.begin(); it != text.end();) {
        const auto start = it;
        char32_t cp = 0;
        try {
            cp = utf8::next(it, text.end());
        } catch (const utf8::exception&) {
            // Steps over the one bad byte, wherever the decoder left the iterator, and tries again
            // from the next.
            it = start + 1;
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(*start));
            continue;
        }
        if (cp == static_cast<char32_t>(quote) || cp == U'\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == U'\t') {
            out += "\\t";
        } else if (cp == U'\n') {
            out += "\\n";
        } else if (cp == U'\r') {
            out += "\\r";
        } else if (printable(cp)) {
            // Copies the character's original bytes, from start up to where the decoder stopped.
            out.append(start, it);
        } else if (cp <= 0xFF) {
            out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(cp));
        } else if (cp <= 0xFFFF) {
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
        } else {
            out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(cp));
        }
    }
    out += quote;
    return out;
}

}  // namespace orvane::kestrun::xmlrpc
