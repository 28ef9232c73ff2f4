#include "orvane/json_text.h"

#include <string>

namespace orvane {
namespace {

// Counts brackets outside strings before the parser builds anything, so a
// deep text costs one pass and no recursion. Exact for JSON text; other text
// fails in the parser anyway.
void check_depth(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_JSON_DEPTH) {
                throw JsonDepthError("JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) +
                                     " levels (at byte " + std::to_string(i + 1) + ")");
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
}

}  // namespace

nlohmann::json parse_json(std::string_view text) {
    check_depth(text);
    return nlohmann::json::parse(text);
}

}  // namespace orvane
