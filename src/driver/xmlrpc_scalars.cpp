/*
 * Converts the text of scalar elements into typed values and words the refusals. The readers
 * ignore surrounding whitespace (base64 skips it everywhere), demand that all the remaining text
 * fits the type, and otherwise throw a Refusal quoting a shortened form of the text. Nothing here
 * catches a Refusal; that is left to the caller.
 */
#include "xmlrpc_scalars.h"

#include <utf8.h>

#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "orvane/python_repr.h"
#include "xml_text.h"

namespace orvane::kestrun::xmlrpc::detail {
namespace {

template <class Int>
Int read_integer(std::string_view text, const char* type, const char* range) {
    std::string_view digits = trimmed(text);
    // from_chars takes a minus sign but no plus, so one plus is dropped, and only before a digit:
    // +5 reads as 5, while +-5 stays as it is and is refused.
    if (digits.size() > 1 && digits.front() == '+' && digits[1] >= '0' && digits[1] <= '9') {
        digits.remove_prefix(1);
    }
    Int value{};
    const auto* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value);
    // Tested first so that 2147483648 read as a 32-bit int is reported as too large, not as a
    // non-integer.
    if (error == std::errc::result_out_of_range) {
        refuse(fmt::format("<{}> value {} does not fit in {}", type, shown(text), range));
    }
    // A stop short of end means trailing characters: 12a parses as 12 but is refused.
    if (digits.empty() || error != std::errc() || stop != end) {
        refuse(fmt::format("<{}> value {} is not an integer", type, shown(text)));
    }
    return value;
}

}  // namespace

void refuse(std::string reason) {
    throw Refusal{std::move(reason)};
}

std::string_view cut(std::string_view text) {
    constexpr std::size_t LIMIT = 40;
    // Counts code points, not bytes, so 40 two-byte characters give 80 bytes. A byte that does not
    // start valid UTF-8 counts as one and is stepped over, so the loop always advances.
    auto it = text.begin();
    for (std::size_t count = 0; it != text.end() && count < LIMIT; ++count) {
        const auto start = it;
        try {
            utf8::next(it, text.end());
        } catch (const utf8::exception&) {
            it = start + 1;
        }
    }
    return text.substr(0, static_cast<std::size_t>(it - text.begin()));
}

std::string shown(std::string_view text) {
    const auto kept = cut(text);
    return python_repr(kept) + (kept.size() < text.size() ? "..." : "");
}

std::int32_t read_int(std::string_view text) {
    return read_integer<std::int32_t>(text, "int", "32 bits");
}

std::int64_t read_i8(std::string_view text) {
    return read_integer<std::int64_t>(text, "i8", "64 bits");
}

double read_double(std::string_view text) {
    std::string_view number = trimmed(text);
    if (number.size() > 1 && number.front() == '+' &&
        ((number[1] >= '0' && number[1] <= '9') || number[1] == '.')) {
        number.remove_prefix(1);
    }
    double value = 0;
    const auto* end = number.data() + number.size();
    const auto [stop, error] = std::from_chars(number.data(), end, value);
    // An exponent form such as 1e3 is read; 1e999 is out of range for double and is refused with
    // the same message.
    if (number.empty() || error != std::errc() || stop != end) {
        refuse(fmt::format("<double> value {} is not a number", shown(text)));
    }
    return value;
}

bool read_boolean(std::string_view text) {
    const auto digit = trimmed(text);
    if (digit != "0" && digit != "1") {
        refuse(fmt::format("<boolean> value {} is neither 0 nor 1", shown(text)));
    }
    return digit == "1";
}

Base64 read_base64(std::string_view text) {
    static const auto VALUES = [] {
        std::array<signed char, 256> values{};
        values.fill(-1);
        constexpr std::string_view alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < alphabet.size(); ++i) {
            values[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
        }
        return values;
    }();
    Base64 out;
    out.bytes.reserve(text.size() / 4 * 3);
    std::uint32_t buffer = 0;
    int bits = 0;
    std::size_t symbols = 0;
    std::size_t padding = 0;
    for (const char c : text) {
        if (XML_WHITESPACE.find(c) != std::string_view::npos) {
            continue;
        }
        ++symbols;
        if (c == '=') {
            ++padding;
            continue;
        }
        const int value = VALUES[static_cast<unsigned char>(c)];
        if (value < 0 || padding > 0) {
            refuse("<base64> value " + shown(text) + " is not base64");
        }
        // Six bits enter per symbol and a byte leaves once eight are waiting: T (19) and W (22)
        // make 1238 with 12 bits, so 1238 >> 4 gives 77, the letter M, and 4 bits wait. Bits
        // already used are shifted out or masked off.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    // Padding counts as symbols: TQ== has four and passes, TQ has two and is refused. Empty text
    // passes and gives no bytes.
    if (symbols % 4 != 0 || padding > 2) {
        refuse("<base64> value " + shown(text) + " is not padded base64");
    }
    return out;
}

DateTime read_datetime(std::string_view text) {
    std::string_view rest = trimmed(text);
    const auto fail = [&] {
        refuse("<dateTime.iso8601> value " + shown(text) + " is not a date and time");
    };
    const auto number = [&](std::size_t digits, int low, int high) {
        if (rest.size() < digits) {
            fail();
        }
        int value = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            if (rest[i] < '0' || rest[i] > '9') {
                fail();
            }
            value = value * 10 + (rest[i] - '0');
        }
        if (value < low || value > high) {
            fail();
        }
        rest.remove_prefix(digits);
        return value;
    };
    const auto expect = [&](char c) {
        if (rest.empty() || rest.front() != c) {
            fail();
        }
        rest.remove_prefix(1);
    };
    // Decided once from the fifth character, so a date has both dashes or neither.
    const bool dashes = rest.size() > 4 && rest[4] == '-';
    DateTime dt;
    dt.year = number(4, 0, 9999);
    if (dashes) {
        expect('-');
    }
    dt.month = number(2, 1, 12);
    if (dashes) {
        expect('-');
    }
    dt.day = number(2, 1, 31);
    expect('T');
    dt.hour = number(2, 0, 23);
    expect(':');
    dt.minute = number(2, 0, 59);
    expect(':');
    dt.second = number(2, 0, 59);
    if (!rest.empty() && rest.front() == '.') {
        rest.remove_prefix(1);
        // The first digit is worth 100000 microseconds, so .5 gives 500000. After six digits scale
        // reaches 0, and further digits are read but add nothing: .1234567 gives 123456.
        int scale = 100000;
        std::size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
            dt.microsecond += (rest[digits] - '0') * scale;
            scale /= 10;
            ++digits;
        }
        if (digits == 0) {
            fail();
        }
        rest.remove_prefix(digits);
    }
    // A final Z is accepted and leaves no trace in the result.
    if (rest == "Z") {
        rest.remove_prefix(1);
    }
    if (!rest.empty()) {
        fail();
    }
    return dt;
}

}  // namespace orvane::kestrun::xmlrpc::detail
