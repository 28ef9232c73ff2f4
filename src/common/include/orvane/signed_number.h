#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

// The sign of a number written as text, and whole numbers of 64 bits built
// from a sign and a magnitude: one rule for every reader of numbers.
namespace orvane {

struct SignedText {
    bool negative = false;
    std::string_view rest;  // what follows the sign
};

// Splits off one leading "+" or "-", if there is one.
constexpr SignedText split_sign(std::string_view text) noexcept {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        return {text.front() == '-', text.substr(1)};
    }
    return {false, text};
}

// The largest magnitude a signed 64-bit integer of that sign holds: 2^63 - 1,
// or 2^63 for a negative one.
constexpr std::uint64_t int64_magnitude_limit(bool negative) noexcept {
    return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
}

// The integer of a sign and a magnitude of at most int64_magnitude_limit(negative).
constexpr std::int64_t signed_int64(bool negative, std::uint64_t magnitude) noexcept {
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace orvane
