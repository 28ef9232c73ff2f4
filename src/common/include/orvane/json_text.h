#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvane/errors.h"

namespace orvane {

// The deepest nesting of arrays and objects accepted in JSON that comes from
// outside: copying, comparing and writing a value recurse once per level.
inline constexpr int MAX_JSON_DEPTH = 512;

// JSON from outside whose arrays and objects are nested deeper than MAX_JSON_DEPTH.
ORVANE_DECLARE_ERROR(JsonDepthError, Error, "orvane");

// Parses `text` as nlohmann::json::parse does (throwing its parse_error), and
// throws JsonDepthError for arrays and objects nested deeper than MAX_JSON_DEPTH.
nlohmann::json parse_json(std::string_view text);

// The compact JSON text of `value`, safe for any depth: an array or object
// below MAX_JSON_DEPTH levels is written as "[...]" or "{...}"; bytes that are
// not UTF-8 are replaced.
std::string json_text(const nlohmann::json& value);

// The text form of `value` for messages: as json_text, cut after `max_chars`
// bytes (at a character boundary), ending then in "...".
std::string json_excerpt(const nlohmann::json& value, std::size_t max_chars = 200);

}  // namespace orvane
