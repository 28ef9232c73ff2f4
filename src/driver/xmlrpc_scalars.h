#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orvane/xmlrpc_value.h"

// The text of a scalar value read as its type, and the reader's refusals.
namespace orvane::kestrun::xmlrpc::detail {

// Why a value or the answer's structure cannot be read.
struct Refusal {
    std::string reason;
};

[[noreturn]] void refuse(std::string reason);

// The first 40 characters of a text from the answer, for a message; never
// cut inside a character.
std::string_view cut(std::string_view text);

// A text from the answer as a message shows it: cut, and quoted.
std::string shown(std::string_view text);

// Each throws Refusal naming the type and the text when the text, with
// whitespace around it, is no value of its type.
std::int32_t read_int(std::string_view text);
std::int64_t read_i8(std::string_view text);
double read_double(std::string_view text);
bool read_boolean(std::string_view text);
Base64 read_base64(std::string_view text);
// "YYYYMMDDThh:mm:ss" or "YYYY-MM-DDThh:mm:ss", then an optional fraction of
// a second and an optional "Z".
DateTime read_datetime(std::string_view text);

}  // namespace orvane::kestrun::xmlrpc::detail
