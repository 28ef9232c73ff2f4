#include "orvane/masker.h"

#include <algorithm>

#include "orvane/utils.h"

namespace orvane {
namespace {

// Shorter base64 fragments would also match unrelated text.
constexpr std::size_t MIN_FRAGMENT = 4;

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

std::string percent_encoded(std::string_view text, bool lower, bool plus_for_space,
                            bool keep_slash) {
    const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c) || (keep_slash && c == '/')) {
            out += ch;
        } else if (plus_for_space && c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
    }
    return out;
}

// The secret inside a JSON string: quote, backslash and controls escaped, the
// slash as \/ too when `escape_slash`; non-ASCII characters as they are or,
// with `hex_digits`, as \uXXXX in those digits (surrogate pairs above U+FFFF),
// as an ASCII-only writer puts them. Empty when the text is not UTF-8 and
// `hex_digits` asks for escapes.
std::string json_escaped(std::string_view text, bool escape_slash, const char* hex_digits) {
    std::string out;
    const auto unicode_escape = [&out](unsigned unit, const char* digits) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) {
            out += digits[(unit >> shift) & 0xF];
        }
    };
    const char* digits = hex_digits != nullptr ? hex_digits : "0123456789abcdef";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '/':
            out += escape_slash ? "\\/" : "/";
            continue;
        default: break;
        }
        if (c < 0x20) {
            unicode_escape(c, digits);
        } else if (c < 0x80 || hex_digits == nullptr) {
            out += static_cast<char>(c);
        } else {
            const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
            if (length == 0 || i + length > text.size()) {
                return {};
            }
            unsigned code = c & (0x7F >> length);
            for (std::size_t k = 1; k < length; ++k) {
                const auto next = static_cast<unsigned char>(text[i + k]);
                if ((next & 0xC0) != 0x80) {
                    return {};
                }
                code = (code << 6) | (next & 0x3F);
            }
            i += length - 1;
            if (code >= 0x10000) {
                code -= 0x10000;
                unicode_escape(0xD800 + (code >> 10), digits);
                unicode_escape(0xDC00 + (code & 0x3FF), digits);
            } else {
                unicode_escape(code, digits);
            }
        }
    }
    return out;
}

// The padded base64 of `data`, in the URL-safe alphabet when `url_safe`.
std::string base64(std::string_view data, bool url_safe) {
    std::string out = utils::b64_encode(data);
    if (url_safe) {
        std::replace(out.begin(), out.end(), '+', '-');
        std::replace(out.begin(), out.end(), '/', '_');
    }
    return out;
}

// The base64 characters that depend on the secret alone when it starts at
// byte offset `shift` (0, 1 or 2) of a longer encoded text.
std::string base64_core(std::string_view secret, std::size_t shift, bool url_safe) {
    std::string shifted(shift, '\0');
    shifted.append(secret);
    const std::string encoded = base64(shifted, url_safe);
    const std::size_t first = (8 * shift + 5) / 6;
    const std::size_t last = 8 * shifted.size() / 6;
    return last > first ? encoded.substr(first, last - first) : std::string();
}

}  // namespace

Masker::Masker(std::string_view secret) {
    add(secret);
}

void Masker::add(std::string_view secret) {
    if (secret.empty()) {
        return;
    }
    needles_.emplace_back(secret);
    for (const bool lower : {false, true}) {
        for (const bool plus : {false, true}) {
            for (const bool slash : {false, true}) {
                needles_.push_back(percent_encoded(secret, lower, plus, slash));
            }
        }
    }
    for (const bool slash : {false, true}) {
        for (const char* digits : {static_cast<const char*>(nullptr), "0123456789abcdef", "0123456789ABCDEF"}) {
            if (std::string escaped = json_escaped(secret, slash, digits); !escaped.empty()) {
                needles_.push_back(std::move(escaped));
            }
        }
    }
    for (const bool url_safe : {false, true}) {
        for (std::size_t shift = 0; shift < 3; ++shift) {
            std::string core = base64_core(secret, shift, url_safe);
            if (core.size() >= MIN_FRAGMENT) {
                needles_.push_back(std::move(core));
            }
        }
    }
    // Longest first, so a secret that contains another is hidden whole.
    std::sort(needles_.begin(), needles_.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    needles_.erase(std::unique(needles_.begin(), needles_.end()), needles_.end());
}

std::string Masker::apply(std::string_view text) const {
    std::string out(text);
    for (const auto& needle : needles_) {
        std::size_t pos = 0;
        while ((pos = out.find(needle, pos)) != std::string::npos) {
            out.replace(pos, needle.size(), "***");
            pos += 3;
        }
    }
    return out;
}

}  // namespace orvane
