#include "orvane/json_text.h"

#include <algorithm>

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

// The deepest nesting of arrays and objects in `text`, counting brackets
// outside strings, up to the first level beyond `limit`. On the part of a text
// that a parser accepts it is the parser's own depth; past a syntax error it
// may count more, never less.
int nesting_depth(std::string_view text, int limit) {
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) {
                return deepest;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

json parse_json(std::string_view text) {
    if (nesting_depth(text, MAX_JSON_DEPTH) <= MAX_JSON_DEPTH) {
        // Nothing nests too deep: the plain parser, without a callback per value.
        return json::parse(text);
    }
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
