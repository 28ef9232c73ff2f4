#pragma once

#include <optional>
#include <string_view>

#include "orvane/yaml11.h"

namespace orvane::ui::yaml11 {

// The date or timestamp that `text` writes in one of YAML 1.1's timestamp
// forms (a plain date, or a date and time with optional fraction and zone);
// nullopt for any other text. Throws ScalarError for an impossible date or
// time ("invalid date '<text>': <why>").
std::optional<LayoutValue> timestamp_value(std::string_view text);

}  // namespace orvane::ui::yaml11
