#include "orvane/utils.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace orvane::utils {
namespace {

constexpr char B64_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::size_t encoded_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// Every 12-bit value as its two base64 characters: two lookups per 3 bytes.
struct PairTable {
    char pairs[4096][2];
    PairTable() {
        for (unsigned v = 0; v < 4096; ++v) {
            pairs[v][0] = B64_ALPHABET[v >> 6];
            pairs[v][1] = B64_ALPHABET[v & 63];
        }
    }
};
const PairTable PAIRS;

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

// Encodes `n` bytes (a multiple of 3 unless this is the end) to `dest`.
void encode(const unsigned char* src, std::size_t n, char* dest) {
    std::size_t i = 0;
    // Six bytes per step from one 8-byte load, read as big-endian.
    for (; i + 8 <= n; i += 6) {
        std::uint64_t word;
        std::memcpy(&word, src + i, 8);
        if constexpr (std::endian::native == std::endian::little) {
            word = __builtin_bswap64(word);
        }
        std::memcpy(dest, PAIRS.pairs[(word >> 52) & 0xFFF], 2);
        std::memcpy(dest + 2, PAIRS.pairs[(word >> 40) & 0xFFF], 2);
        std::memcpy(dest + 4, PAIRS.pairs[(word >> 28) & 0xFFF], 2);
        std::memcpy(dest + 6, PAIRS.pairs[(word >> 16) & 0xFFF], 2);
        dest += 8;
    }
    for (; i + 3 <= n; i += 3) {
        const unsigned v = (unsigned{src[i]} << 16) | (unsigned{src[i + 1]} << 8) | src[i + 2];
        std::memcpy(dest, PAIRS.pairs[v >> 12], 2);
        std::memcpy(dest + 2, PAIRS.pairs[v & 0xFFF], 2);
        dest += 4;
    }
    if (const std::size_t rest = n - i; rest > 0) {
        const unsigned v = (unsigned{src[i]} << 16) | (rest == 2 ? unsigned{src[i + 1]} << 8 : 0u);
        *dest++ = B64_ALPHABET[(v >> 18) & 63];
        *dest++ = B64_ALPHABET[(v >> 12) & 63];
        *dest++ = rest == 2 ? B64_ALPHABET[(v >> 6) & 63] : '=';
        *dest++ = '=';
    }
}

}  // namespace

std::string b64_encode(std::string_view bytes) {
    std::string out;
    b64_append(bytes, out);
    return out;
}

void b64_append(std::string_view bytes, std::string& out) {
    const std::size_t at = out.size();
    out.resize(at + encoded_size(bytes.size()));
    encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data() + at);
}

std::string parse_duration_time(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e15) {
        throw std::invalid_argument(fmt::format("Not a duration: {}", seconds));
    }
    // Seconds are rounded before minutes and hours are taken, so 59.5 s carries
    // into the next minute instead of reading 00:00:60.
    const double below_minute = std::fmod(seconds, 60.0);
    const auto total =
        static_cast<unsigned long long>(seconds - below_minute + std::nearbyint(below_minute));
    return fmt::format("{:02}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
}

}  // namespace orvane::utils
