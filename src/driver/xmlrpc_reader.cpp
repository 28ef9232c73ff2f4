/*
 * Turns the bytes of an XML-RPC answer into one value or one fault in a single pass, without
 * building a document tree. Expat calls back for tags and text; each open element has a frame on a
 * stack, a start tag is checked against the top frame, and an end tag turns its frame into a
 * result for the parent, until methodResponse completes the answer. Handlers must not throw
 * through expat's C code, so they keep the first problem and stop the parser, and it is thrown
 * once parsing has returned.
 */
#include <expat.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "control_escape.h"
#include "orvane/kestrun.h"
#include "orvane/xmlrpc_codec.h"
#include "xml_text.h"
#include "xmlrpc_scalars.h"

namespace orvane::kestrun::xmlrpc {
namespace {

using namespace detail;

enum class Kind {
    method_response, params, param, fault, value, scalar, nil, array, data, struct_, member, name
};
enum class Scalar { int4, i8, double_, boolean, string, base64, datetime };

struct ElementName {
    std::string_view name;
    Kind kind;
    Scalar scalar = Scalar::string;
};

// Names are matched whole, prefix included, because the parser is created without namespace
// handling: ex:i8 is known, while the same element under another prefix is refused.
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
    // Scalars, nil and name appear as nobody's parent, so they hold text alone. method_response is
    // nobody's child, which leaves it only the root position that start() demands.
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
    // A value is listed because text straight inside it, with no type element, is a string. nil is
    // listed so that end() can refuse its text with a message of its own.
    return kind == Kind::value || kind == Kind::scalar || kind == Kind::name || kind == Kind::nil;
}

// The work in progress for one open element. Which fields are filled depends on kind; children
// write into them as they close, and end() consumes them when the element itself closes.
struct Frame {
    std::string_view element;  // one of ELEMENTS' names
    Kind kind;
    Scalar scalar;
    std::string text;
    std::optional<Value> value;       // value, param, fault, member: the value inside
    std::optional<std::string> name;  // member
    Array array;                      // data
    Struct members;                   // struct
    bool has_element_child = false;
};

struct ParserFree {
    void operator()(XML_Parser parser) const noexcept { XML_ParserFree(parser); }
};
using ParserHandle = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree>;

// Expat keeps a pointer to this object as user data, so it must stay at its address while read()
// runs. The stack, depth and answer are not reset, so each body needs a new reader, as
// decode_answer makes.
class AnswerReader {
public:
    Answer read(std::string_view body) {
        parser_.reset(XML_ParserCreate(nullptr));
        if (!parser_) {
            throw std::bad_alloc();
        }
        XML_Parser p = parser_.get();
        XML_SetUserData(p, this);
        XML_SetElementHandler(p, &AnswerReader::on_start, &AnswerReader::on_end);
        XML_SetCharacterDataHandler(p, &AnswerReader::on_text);
        XML_SetStartDoctypeDeclHandler(p, &AnswerReader::on_doctype);
        XML_SetEntityDeclHandler(p, &AnswerReader::on_entity);
        XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);

        std::optional<std::string> escaped;
        if (read_as_utf8(body)) {
            escaped = escape_controls(body);
        }
        if (escaped) {
            // body now views the string in escaped, which therefore has to outlive the last
            // XML_Parse call.
            body = *escaped;
        }
        // Tells on_text whether to undo the escapes. In a body parsed as received, text that looks
        // like an escape is left alone.
        escaped_ = escaped.has_value();

        // XML_Parse takes an int length.
        constexpr std::size_t CHUNK = std::size_t{1} << 24;
        // At least one pass is made, so an empty body still reaches expat as a final block and is
        // reported as an error. A body of 40000000 bytes goes in as two blocks of 16777216 and one
        // of 6445568, the only one marked last.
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

        // Kept problems come before expat's own code: a stop from a handler also leaves an error
        // code, whose general message would hide the real reason. A failure is rethrown with its
        // own type, while a refusal becomes MalformedAnswerException.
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
        // Expat may still make a callback after XML_StopParser, for instance for the end of an
        // empty element, so work is skipped once a problem is kept. The first reason then stands,
        // and a half-updated stack is not touched again.
        auto& self = *static_cast<AnswerReader*>(user);
        if (self.refusal_ || self.failure_) {
            return;
        }
        try {
            work(self);
        } catch (const Refusal& r) {
            self.refusal_ = r.reason;
            XML_StopParser(self.parser_.get(), XML_FALSE);
        } catch (...) {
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
        guarded(user, [](AnswerReader&) { refuse("an entity declaration is not allowed"); });
    }

    static void on_start(void* user, const XML_Char* name, const XML_Char**) noexcept {
        guarded(user, [name](AnswerReader& self) { self.start(name); });
    }

    static void on_end(void* user, const XML_Char*) noexcept {
        guarded(user, [](AnswerReader& self) { self.end(); });
    }

    static void on_text(void* user, const XML_Char* text, int length) noexcept {
        guarded(user, [&](AnswerReader& self) {
            const std::string_view piece(text, static_cast<std::size_t>(length));
            if (!self.escaped_) {
                self.text(piece);
                return;
            }
            std::string unescaped;
            self.unescaper_.append(piece, unescaped);
            self.text(unescaped);
        });
    }

    // Text still held by the unescaper goes to the element it was read in.
    void settle() {
        std::string rest;
        unescaper_.flush(rest);
        if (!rest.empty()) {
            text(rest);
        }
    }

    void start(std::string_view name) {
        // Has to run before the new frame is pushed, or held text would land in the child instead
        // of the parent.
        settle();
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
            // data, struct and member may hold several elements; the others take one at most. This
            // also keeps params and fault from appearing together in one methodResponse, and a
            // second param out of params.
            const bool single = parent.kind != Kind::data && parent.kind != Kind::struct_ &&
                                parent.kind != Kind::member;
            if (single && parent.has_element_child) {
                refuse(fmt::format("<{}> holds more than one element", parent.element));
            }
            if (parent.kind == Kind::value && !is_whitespace(parent.text)) {
                refuse("<value> holds text and an element");
            }
            // A member takes one name and one value, in either order, so repeats are looked for by
            // kind.
            if (parent.kind == Kind::member &&
                ((known->kind == Kind::name && parent.name) ||
                 (known->kind == Kind::value && parent.value))) {
                refuse(fmt::format("<member> holds more than one <{}>", name));
            }
            parent.has_element_child = true;
        }
        // Counts the value elements now open; end() lowers it again. The limit also bounds the
        // recursion of code that walks the finished value, such as to_json.
        if (known->kind == Kind::value && ++depth_ > MAX_DEPTH) {
            refuse(fmt::format("values nested deeper than {}", MAX_DEPTH));
        }
        // The frame keeps the name from ELEMENTS, which lives as long as the program; expat's own
        // name is valid only during the callback.
        stack_.push_back(Frame{known->name, known->kind, known->scalar, {}, {}, {}, {}, {}, false});
    }

    void text(std::string_view text) {
        Frame& frame = stack_.back();
        if (takes_text(frame.kind)) {
            if (frame.kind == Kind::value && frame.has_element_child && !is_whitespace(text)) {
                refuse("<value> holds text and an element");
            }
            frame.text.append(text);
        } else if (!is_whitespace(text)) {
            refuse(fmt::format("text {} inside <{}>", shown(text), frame.element));
        }
    }

    void end() {
        settle();
        // The frame is taken off first so that back() is the parent. parent is null for
        // methodResponse alone, as start() lets nothing else be the root, so the other cases use
        // it unchecked.
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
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
            // With no type element inside, the text becomes a string with its spaces kept, and an
            // empty value element gives an empty string. In a value that held an element, the
            // whitespace gathered around it is dropped.
            parent->value = frame.value ? std::move(*frame.value) : Value(std::move(frame.text));
            if (parent->kind == Kind::data) {
                parent->array.push_back(std::move(*parent->value));
                parent->value.reset();
            }
            break;
        case Kind::name: parent->name = std::move(frame.text); break;
        case Kind::member:
            needs(frame.name.has_value(), "<name>");
            needs(frame.value.has_value(), "<value>");
            // When a name is repeated in a struct, the later member replaces the earlier one.
            parent->members.insert_or_assign(std::move(*frame.name), std::move(*frame.value));
            break;
        case Kind::struct_: parent->value = std::move(frame.members); break;
        case Kind::data: parent->array = std::move(frame.array); break;
        case Kind::array:
            // The flag is tested, not the list: an empty data element gives a valid empty array,
            // while an array with no data element is refused.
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
            // The fault goes straight to the answer and nothing is handed up, so methodResponse
            // ends with no value and only one side of the answer is set.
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
        case Scalar::int4: return read_int(frame.text);
        case Scalar::i8: return I8{read_i8(frame.text)};
        case Scalar::double_: return read_double(frame.text);
        case Scalar::boolean: return read_boolean(frame.text);
        case Scalar::string: return std::move(frame.text);
        case Scalar::base64: return read_base64(frame.text);
        case Scalar::datetime: return read_datetime(frame.text);
        }
        refuse("unknown scalar");
    }

    static Fault fault(const Value& value) {
        const auto* members = value.get_if<Struct>();
        if (!members) {
            refuse("the fault is " + type_name(value) + ", not struct");
        }
        const auto code = members->find("faultCode");
        const auto string = members->find("faultString");
        // Types must match exactly: a faultCode sent as i8 is refused, even if its number fits in
        // 32 bits. Members other than these two are ignored.
        if (code == members->end() || !code->second.get_if<std::int32_t>()) {
            refuse("the fault has no int faultCode");
        }
        if (string == members->end() || !string->second.get_if<std::string>()) {
            refuse("the fault has no string faultString");
        }
        return Fault{*code->second.get_if<std::int32_t>(), *string->second.get_if<std::string>()};
    }

    ParserHandle parser_;
    bool escaped_ = false;  // what the parser reads went through escape_controls
    Unescaper unescaper_;
    std::vector<Frame> stack_;
    std::size_t depth_ = 0;
    Answer answer_;
    std::optional<std::string> refusal_;
    std::exception_ptr failure_;
};

}  // namespace

Answer decode_answer(std::string_view body) {
    return AnswerReader().read(body);
}

}  // namespace orvane::kestrun::xmlrpc
