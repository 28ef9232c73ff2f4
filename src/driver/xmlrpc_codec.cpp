#include "xmlrpc_codec.h"

#include <xmlrpc-c/base.h>
#include <xmlrpc-c/base64.hpp>
#include <xmlrpc-c/girerr.hpp>
#include <xmlrpc-c/xml.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "orvane/kestrun.h"
#include "orvane/utils.h"

namespace orvane::kestrun::detail {
namespace {

// A script's output can be far larger than xmlrpc-c's default limit (512 KiB).
constexpr std::size_t XML_SIZE_LIMIT = std::size_t{1} << 30;

void raise_xml_size_limit() {
    static std::once_flag once;
    std::call_once(once, [] { xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, XML_SIZE_LIMIT); });
}

const xmlrpc_c::value& member(const xmlrpc_c::cstruct& parent, const std::string& name,
                              const std::string& path) {
    const auto it = parent.find(name);
    if (it == parent.end()) {
        throw MalformedAnswerException("The script result has no member '" + path + "'");
    }
    return it->second;
}

void expect_type(const xmlrpc_c::value& value, xmlrpc_c::value::type_t type,
                 const std::string& path, const char* expected) {
    if (value.type() != type) {
        throw MalformedAnswerException("The script result's member '" + path + "' is " +
                                       type_name(value) + ", not " + expected);
    }
}

std::string string_member(const xmlrpc_c::cstruct& parent, const std::string& name,
                          const std::string& path) {
    const auto& value = member(parent, name, path);
    expect_type(value, xmlrpc_c::value::TYPE_STRING, path, "string");
    return xmlrpc_c::value_string(value).cvalue();
}

constexpr std::pair<char32_t, char32_t> NONPRINTABLE[] = {
#include "nonprintable_ranges.inc"
};

bool printable(char32_t cp) {
    const auto it = std::upper_bound(std::begin(NONPRINTABLE), std::end(NONPRINTABLE), cp,
                                     [](char32_t c, const auto& range) { return c < range.first; });
    return it == std::begin(NONPRINTABLE) || cp > std::prev(it)->second;
}

// Decodes one code point at `pos`, advancing it; nullopt (pos advanced by one
// byte) for a byte that does not start a valid, shortest UTF-8 sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        ++pos;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        ++pos;
        return std::nullopt;
    }
    if (pos + length > text.size()) {
        ++pos;
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        if ((byte & 0xC0) != 0x80) {
            ++pos;
            return std::nullopt;
        }
        cp = (cp << 6) | (byte & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return std::nullopt;
    }
    pos += length;
    return cp;
}

}  // namespace

std::string encode_call(const std::string& method, const std::string& argument) {
    try {
        xmlrpc_c::paramList params;
        params.add(xmlrpc_c::value_string(argument));
        std::string xml;
        xmlrpc_c::xml::generateCall(method, params, &xml);
        return xml;
    } catch (const girerr::error& e) {
        throw KestrunException("Cannot encode the argument of " + method + ": " + e.what());
    }
}

Answer decode_answer(const std::string& xml) {
    raise_xml_size_limit();
    xmlrpc_c::rpcOutcome outcome;
    try {
        xmlrpc_c::xml::parseResponse(xml, &outcome);
    } catch (const girerr::error& e) {
        throw MalformedAnswerException(std::string("Malformed XML-RPC answer: ") + e.what());
    }
    Answer answer;
    if (outcome.succeeded()) {
        answer.value = outcome.getResult();
    } else {
        const auto& fault = outcome.getFault();
        answer.fault = Fault{static_cast<int>(fault.getCode()), fault.getDescription()};
    }
    return answer;
}

RunOutcome outcome_from_result(const xmlrpc_c::value& answer) {
    expect_type(answer, xmlrpc_c::value::TYPE_STRUCT, "", "struct");
    const auto top = xmlrpc_c::value_struct(answer).cvalue();
    const auto& result_value = member(top, "Result", "Result");
    expect_type(result_value, xmlrpc_c::value::TYPE_STRUCT, "Result", "struct");
    const auto result = xmlrpc_c::value_struct(result_value).cvalue();

    RunOutcome outcome;
    outcome.status = utils::parse_status_str(string_member(result, "Status", "Result/Status"));
    outcome.output = string_member(top, "Output", "Output");
    outcome.folder_path = directory_part(string_member(result, "LogFile", "Result/LogFile"));
    outcome.duration = to_json(member(result, "Duration", "Result/Duration"));
    return outcome;
}

nlohmann::json to_json(const xmlrpc_c::value& value) {
    switch (value.type()) {
    case xmlrpc_c::value::TYPE_INT: return xmlrpc_c::value_int(value).cvalue();
    case xmlrpc_c::value::TYPE_I8:
        return static_cast<std::int64_t>(xmlrpc_c::value_i8(value).cvalue());
    case xmlrpc_c::value::TYPE_DOUBLE: return xmlrpc_c::value_double(value).cvalue();
    case xmlrpc_c::value::TYPE_STRING: return xmlrpc_c::value_string(value).cvalue();
    case xmlrpc_c::value::TYPE_BOOLEAN: return xmlrpc_c::value_boolean(value).cvalue();
    case xmlrpc_c::value::TYPE_NIL: return nullptr;
    case xmlrpc_c::value::TYPE_DATETIME: {
        const xmlrpc_datetime dt = xmlrpc_c::value_datetime(value);
        std::string text =
            fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", dt.Y, dt.M, dt.D, dt.h, dt.m, dt.s);
        if (dt.u != 0) {
            text += fmt::format(".{:06}", dt.u);
        }
        return text;
    }
    case xmlrpc_c::value::TYPE_BYTESTRING:
        return xmlrpc_c::base64FromBytes(xmlrpc_c::value_bytestring(value).cvalue(),
                                         xmlrpc_c::NEWLINE_NO);
    case xmlrpc_c::value::TYPE_ARRAY: {
        auto array = nlohmann::json::array();
        for (const auto& element : xmlrpc_c::value_array(value).cvalue()) {
            array.push_back(to_json(element));
        }
        return array;
    }
    case xmlrpc_c::value::TYPE_STRUCT: {
        auto object = nlohmann::json::object();
        for (const auto& [name, element] : xmlrpc_c::value_struct(value).cvalue()) {
            object[name] = to_json(element);
        }
        return object;
    }
    default:
        throw MalformedAnswerException("Unsupported XML-RPC value of type " + type_name(value));
    }
}

std::string type_name(const xmlrpc_c::value& value) {
    switch (value.type()) {
    case xmlrpc_c::value::TYPE_INT: return "int";
    case xmlrpc_c::value::TYPE_I8: return "i8";
    case xmlrpc_c::value::TYPE_DOUBLE: return "double";
    case xmlrpc_c::value::TYPE_STRING: return "string";
    case xmlrpc_c::value::TYPE_BOOLEAN: return "boolean";
    case xmlrpc_c::value::TYPE_NIL: return "nil";
    case xmlrpc_c::value::TYPE_DATETIME: return "dateTime.iso8601";
    case xmlrpc_c::value::TYPE_BYTESTRING: return "base64";
    case xmlrpc_c::value::TYPE_ARRAY: return "array";
    case xmlrpc_c::value::TYPE_STRUCT: return "struct";
    default: return "unknown";
    }
}

std::string python_repr(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = has_single && !has_double ? '"' : '\'';

    std::string out(1, quote);
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const auto cp = next_code_point(text, pos);
        if (!cp) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[start]));
        } else if (*cp == static_cast<char32_t>(quote) || *cp == U'\\') {
            out += '\\';
            out += static_cast<char>(*cp);
        } else if (*cp == U'\t') {
            out += "\\t";
        } else if (*cp == U'\n') {
            out += "\\n";
        } else if (*cp == U'\r') {
            out += "\\r";
        } else if (printable(*cp)) {
            out.append(text.substr(start, pos - start));
        } else if (*cp <= 0xFF) {
            out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(*cp));
        } else if (*cp <= 0xFFFF) {
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(*cp));
        } else {
            out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(*cp));
        }
    }
    out += quote;
    return out;
}

}  // namespace orvane::kestrun::detail
