// XML-RPC answers: body -> a value or a fault, or MalformedAnswerException;
// then what the Kestrun client and the upload do with them: a value as JSON,
// a script run's outcome and its upload body, a fault's text. The log goes
// nowhere.
//
// Round trip: every text that the writer takes (the input itself, and each
// string, member name and fault string read from it), written as the value
// of an answer, is read back identical; a difference aborts. So is every
// such text that is UTF-8 written as Python's xmlrpc.server writes it: only
// &, < and > escaped, control characters, carriage returns, U+FFFE and U+FFFF
// raw.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <utf8.h>

#include "orvane/kestrun.h"
#include "orvane/logging.h"
#include "orvane/xmlrpc_codec.h"
#include "run_body.h"

namespace {

namespace kestrun = orvane::kestrun;
namespace xmlrpc = orvane::kestrun::xmlrpc;

// The texts of a value, at most `limit` of them.
void collect_texts(const xmlrpc::Value& value, std::vector<std::string>& texts,
                   std::size_t limit) {
    if (texts.size() >= limit) {
        return;
    }
    if (const auto* text = value.get_if<std::string>()) {
        texts.push_back(*text);
    } else if (const auto* array = value.get_if<xmlrpc::Array>()) {
        for (const auto& element : *array) {
            collect_texts(element, texts, limit);
        }
    } else if (const auto* members = value.get_if<xmlrpc::Struct>()) {
        for (const auto& [name, element] : *members) {
            texts.push_back(name);
            collect_texts(element, texts, limit);
        }
    }
}

void expect_read_back(const std::string& value, std::string_view text) {
    // CRLF between the elements, as a Windows server might write them.
    const std::string body = "<?xml version=\"1.0\"?>\r\n<methodResponse>\r\n<params>\r\n<param>" +
                             value + "</param>\r\n</params>\r\n</methodResponse>\r\n";
    const auto read = xmlrpc::decode_answer(body);
    const auto* back = read.value ? read.value->get_if<std::string>() : nullptr;
    if (!back || *back != text) {
        std::abort();
    }
}

// As xmlrpc.client.escape() and dumps() write a string.
std::string python_value(std::string_view text) {
    std::string value = "<value><string>";
    for (const char c : text) {
        switch (c) {
        case '&': value += "&amp;"; break;
        case '<': value += "&lt;"; break;
        case '>': value += "&gt;"; break;
        default: value += c;
        }
    }
    return value + "</string></value>";
}

void check_round_trip(std::string_view text) {
    if (!utf8::is_valid(text.begin(), text.end())) {
        return;
    }
    expect_read_back(python_value(text), text);
    std::string value;
    try {
        value = xmlrpc::encode_string_value(text);
    } catch (const kestrun::KestrunException&) {
        return;  // XML cannot carry it; the writer says so
    }
    expect_read_back(value, text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvane::log::set_sink_factory([] { return std::make_shared<spdlog::sinks::null_sink_mt>(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    check_round_trip(body);
    xmlrpc::Answer answer;
    try {
        answer = xmlrpc::decode_answer(body);
    } catch (const kestrun::MalformedAnswerException&) {
        return 0;
    }
    if (answer.fault) {
        check_round_trip(answer.fault->string);
        kestrun::fault_text(answer.fault->code, answer.fault->string);
        return 0;
    }
    if (!answer.value) {
        return 0;
    }
    std::vector<std::string> texts;
    collect_texts(*answer.value, texts, 64);
    for (const auto& text : texts) {
        check_round_trip(text);
    }
    xmlrpc::type_name(*answer.value);
    xmlrpc::to_json(*answer.value).dump();
    try {
        const auto outcome = kestrun::outcome_from_result(*answer.value);
        // No attachment names: the upload body reads no file.
        orvane::pt_api::detail::build_run_body(42, outcome, outcome.folder_path.value_or(""), {});
    } catch (const kestrun::MalformedAnswerException&) {
    }
    return 0;
}
