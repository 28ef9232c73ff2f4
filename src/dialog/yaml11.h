#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "orvane/layout.h"

// YAML 1.1 scalar typing, as the safe loaders of YAML 1.1 resolve and
// construct plain and explicitly tagged scalars. Private to the layout reader.
namespace orvane::ui::yaml11 {

inline constexpr std::string_view TAG_PREFIX = "tag:yaml.org,2002:";

// A scalar whose text does not fit the type it resolved to or was tagged
// with. The reader adds the position.
class ScalarError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Types an untagged plain scalar: null, bool, int, float, date, timestamp or
// text. Throws ScalarError for an int beyond 64 bits, an int form with no
// digits (0x_) or an impossible date.
LayoutValue resolve_plain(std::string_view text);

// Builds a scalar carrying the explicit tag `tag` (the full tag, e.g.
// "tag:yaml.org,2002:int"). Throws ScalarError when the text does not fit the
// tag or the tag names no scalar type.
LayoutValue construct_tagged(std::string_view tag, std::string_view text);

}  // namespace orvane::ui::yaml11
