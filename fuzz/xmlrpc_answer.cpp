// XML-RPC answers: body -> a value or a fault, or MalformedAnswerException;
// then what the Kestrun client and the upload do with them: a value as JSON,
// a script run's outcome and its upload body, a fault's text. The log goes
// nowhere.

#include <cstdint>
#include <memory>
#include <string_view>

#include <spdlog/sinks/null_sink.h>

#include "orvane/kestrun.h"
#include "orvane/logging.h"
#include "orvane/xmlrpc_codec.h"
#include "run_body.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvane::log::set_sink_factory([] { return std::make_shared<spdlog::sinks::null_sink_mt>(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace kestrun = orvane::kestrun;
    namespace xmlrpc = orvane::kestrun::xmlrpc;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    xmlrpc::Answer answer;
    try {
        answer = xmlrpc::decode_answer(body);
    } catch (const kestrun::MalformedAnswerException&) {
        return 0;
    }
    if (answer.fault) {
        kestrun::fault_text(answer.fault->code, answer.fault->string);
        return 0;
    }
    if (!answer.value) {
        return 0;
    }
    xmlrpc::type_name(*answer.value);
    xmlrpc::to_json(*answer.value).dump();
    try {
        const auto outcome = xmlrpc::outcome_from_result(*answer.value);
        // No attachment names: the upload body reads no file.
        orvane::pt_api::detail::build_run_body(42, outcome, outcome.folder_path.value_or(""), {});
    } catch (const kestrun::MalformedAnswerException&) {
    }
    return 0;
}
