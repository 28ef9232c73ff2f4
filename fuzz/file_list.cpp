// The multiple-file Browse text read back: for any bytes, split into paths on
// the first byte, convert_json_list(file_list_text(paths)) gives every path
// back, invalid UTF-8 replaced as file_list_text documents.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <utf8.h>

#include "orvane/converters.h"

namespace {

// Checks that writing a list of paths as text and converting it back loses nothing. The input
// supplies both the separator and the paths, the text goes through both functions, and the result
// is compared path by path. A broken expectation prints the text and traps, which the fuzzer
// records as a crash.
void require(bool holds, const char* what, const std::string& text) {
    if (!holds) {
        std::fprintf(stderr, "file_list: %s\ntext: %s\n", what, text.c_str());
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const char separator = static_cast<char>(data[0]);
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::string> paths;
    std::size_t start = 0;
    for (;;) {
        const auto end = rest.find(separator, start);
        // Empty pieces are kept: the bytes ",a,,b" give "a", "" and "b", and a lone separator byte
        // gives one empty path.
        paths.push_back(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }

    const std::string text = orvane::ui::file_list_text(paths);
    orvane::ParamValue value;
    try {
        value = orvane::ui::convert_json_list(std::string(text));
    } catch (const orvane::ui::ConversionError& e) {
        require(false, e.what(), text);
    }
    const auto* list = std::get_if<nlohmann::json>(&value);
    // Equal sizes are settled first, so the index below stays within the array.
    require(list != nullptr && list->is_array() && list->size() == paths.size(), "not one string per path",
            text);
    for (std::size_t n = 0; n < paths.size(); ++n) {
        const auto& item = (*list)[n];
        require(item.is_string() && item.get_ref<const std::string&>() == utf8::replace_invalid(paths[n], 0xFFFD),
                "a path that does not come back", text);
    }
    return 0;
}
