#include "orvane/json_text.h"

namespace orvane {
namespace {

using nlohmann::json;

// Writes `value` into `out`, stopping once `out` is longer than `limit`.
void write(const json& value, int depth, std::size_t limit, std::string& out) {
    if (out.size() > limit) {
        return;
    }
    if (value.is_array()) {
        if (depth >= MAX_JSON_DEPTH && !value.empty()) {
            out += "[...]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) {
                out += ',';
            }
            first = false;
            write(element, depth + 1, limit, out);
            if (out.size() > limit) {
                return;
            }
        }
        out += ']';
    } else if (value.is_object()) {
        if (depth >= MAX_JSON_DEPTH && !value.empty()) {
            out += "{...}";
            return;
        }
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) {
                out += ',';
            }
            first = false;
            out += json(key).dump(-1, ' ', false, json::error_handler_t::replace);
            out += ':';
            write(member, depth + 1, limit, out);
            if (out.size() > limit) {
                return;
            }
        }
        out += '}';
    } else {
        out += value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

}  // namespace

json parse_json(std::string_view text) {
    const json::parser_callback_t refuse_deep = [](int depth, json::parse_event_t event, json&) {
        // depth counts the containers around the one that starts.
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= MAX_JSON_DEPTH) {
            throw JsonDepthError("JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) +
                                 " levels");
        }
        return true;
    };
    return json::parse(text, refuse_deep);
}

std::string json_text(const json& value) {
    std::string out;
    write(value, 0, std::string::npos, out);
    return out;
}

std::string json_excerpt(const json& value, std::size_t max_chars) {
    std::string out;
    write(value, 0, max_chars, out);
    if (out.size() <= max_chars) {
        return out;
    }
    std::size_t cut = max_chars;
    // Back to the start of a UTF-8 character.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    out.resize(cut);
    return out + "...";
}

}  // namespace orvane
