#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "orvane/layout.h"

// YAML 1.1 scalar typing, as the safe loaders of YAML 1.1 resolve and
// construct plain and explicitly tagged scalars.
namespace orvane::ui::yaml11 {

inline constexpr std::string_view TAG_PREFIX = "tag:yaml.org,2002:";

// The longest int written in base 2, 8, 16 or 60 that is read: turning such
// a number into its decimal digits takes time growing with the square of its
// length. Decimal ints have no limit.
inline constexpr std::size_t MAX_INTEGER_CHARACTERS = 10000;

// A scalar whose text does not fit the type it resolved to or was tagged
// with. The reader adds the position.
class ScalarError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Types an untagged plain scalar: null, bool, int (of any size), float,
// date, timestamp or text. Throws ScalarError for an int form with no digits
// (0x_), one beyond MAX_INTEGER_CHARACTERS, or an impossible date.
LayoutValue resolve_plain(std::string_view text);

// Builds a scalar carrying the explicit tag `tag` (the full tag, e.g.
// "tag:yaml.org,2002:int"). Throws ScalarError when the text does not fit the
// tag or the tag names no scalar type.
LayoutValue construct_tagged(std::string_view tag, std::string_view text);

// A scalar as the reader gets it: `tag` is "?" for a plain scalar without a
// tag, "!" for a quoted or block scalar without one (always text), otherwise
// the full tag. Throws ScalarError as the two above do.
LayoutValue type_scalar(std::string_view tag, std::string_view text);

}  // namespace orvane::ui::yaml11
