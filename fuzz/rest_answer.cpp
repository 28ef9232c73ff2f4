// REST answers: status and body -> the decoded answer, a test's custom fields
// or the custom field IDs, or one of the error kinds the client throws.
// Input: a first line "<status> <query>" (query: answer, test or fields),
// then the body.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvane/pt_api.h"

namespace {

const std::string OPERATION = "Get project list";
const std::string EMAIL = "me@example.org";

void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "rest_answer: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace pt = orvane::pt_api;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto line_end = input.find('\n');
    if (line_end == std::string_view::npos) {
        return 0;
    }
    const std::string_view head = input.substr(0, line_end);
    const std::string body(input.substr(line_end + 1));
    long status = 0;
    const auto parsed = std::from_chars(head.data(), head.data() + head.size(), status);
    const std::string_view query(parsed.ptr, static_cast<std::size_t>(head.data() + head.size() - parsed.ptr));
    const bool lookup = query == " test" || query == " fields";

    try {
        const auto answer = pt::read_answer(status, body, OPERATION, EMAIL);
        require(status == 200, "a result for a status other than 200");
        if (query == " test") {
            pt::test_custom_fields(answer);
        } else if (query == " fields") {
            const auto ids = pt::custom_field_ids(answer);
            for (const auto& [name, id] : ids.items()) {
                require(id.get<std::string>().rfind("---f-", 0) == 0, "a field ID without ---f-");
            }
        }
    } catch (const pt::PractitestClientException& e) {
        require(status != 200, "PractitestClientException for a 200 answer");
        const std::string expected = status == 401 ? "Authentication failed " + OPERATION + ": " + EMAIL
                                                   : "Failed to " + OPERATION + ": " + body;
        // what() is a C string: a body's NUL byte ends the message there.
        require(e.what() == std::string(expected.c_str()), "unexpected message");
    } catch (const orvane::http::InvalidValueError&) {
        require(status == 200, "InvalidValueError for a status other than 200");
    } catch (const nlohmann::json::exception&) {
        require(lookup && status == 200, "a lookup failure where nothing is looked up");
    }
    return 0;
}
