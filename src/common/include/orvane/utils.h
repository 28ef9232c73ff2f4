#pragma once

#include <string>
#include <string_view>

// Module `utils`: the small helpers that more than one library uses.
namespace orvane::utils {

// `bytes` in base64 (standard alphabet, "=" padding, no line breaks).
std::string b64_encode(std::string_view bytes);

// Appends the base64 of `bytes` to `out`. Pieces of one longer input encode
// to the whole input's base64 when each piece but the last is a multiple of
// 3 bytes long.
void b64_append(std::string_view bytes, std::string& out);

// Seconds as "HH:MM:SS": whole hours, whole minutes of the remainder, the
// seconds rounded half to even; each at least two digits.
std::string parse_duration_time(double seconds);

}  // namespace orvane::utils
