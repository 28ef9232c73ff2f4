/*
 * Reads a date or timestamp in two stages that fail differently. timestamp_form walks the text
 * once with a Scanner and judges its shape alone; another shape gives nullopt. stamp_value then
 * checks the ranges of the numbers in the resulting Stamp, throws for an impossible one and writes
 * the rest in one normal form. So 2001-2-3 is no timestamp at all, while 2001-02-30 is an error.
 */
#include "yaml11_timestamp.h"

#include <array>
#include <cstddef>
#include <string>

#include <fmt/format.h>

namespace orvane::ui::yaml11 {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// Numbers as written, not yet checked for range: month 13 or hour 99 can stand here until
// stamp_value looks at them.
struct Stamp {
    int year = 0, month = 0, day = 0;
    bool has_time = false;
    int hour = 0, minute = 0, second = 0;
    // Kept as digits, not as a number, so that leading zeros and any length survive.
    std::string fraction;
    enum class Zone { none, utc, offset } zone = Zone::none;
    char zone_sign = '+';
    int zone_hour = 0, zone_minute = 0;
};

class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}
    bool at_end() const { return i_ == s_.size(); }
    bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
    bool take(char c) {
        if (peek(c)) {
            ++i_;
            return true;
        }
        return false;
    }
    // min..max digits, as a number; nullopt when fewer than min.
    std::optional<int> number(std::size_t min, std::size_t max) {
        std::size_t start = i_;
        int value = 0;
        // Stops at max even if more digits follow; the extra digit then fails the caller's next
        // take() or at_end(). The callers ask for at most 4 digits, so value cannot overflow.
        while (i_ < s_.size() && i_ - start < max && is_digit(s_[i_])) {
            value = value * 10 + (s_[i_] - '0');
            ++i_;
        }
        // On failure the cursor stays after the digits already read; timestamp_form gives up then
        // and does not try another form.
        if (i_ - start < min) {
            return std::nullopt;
        }
        return value;
    }
    std::string digits() {
        std::size_t start = i_;
        while (i_ < s_.size() && is_digit(s_[i_])) {
            ++i_;
        }
        return std::string(s_.substr(start, i_ - start));
    }
    std::size_t skip_blanks() {
        std::size_t start = i_;
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) {
            ++i_;
        }
        return i_ - start;
    }
    std::size_t position() const { return i_; }
    void rewind(std::size_t i) { i_ = i; }
    char current() const { return i_ < s_.size() ? s_[i_] : '\0'; }

private:
    // Only a view: the text must outlive the scanner.
    std::string_view s_;
    std::size_t i_ = 0;
};

// [0-9]{4}-[0-9]{2}-[0-9]{2}
// | [0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt]|[ \t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\.[0-9]*)?
//   ([ \t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?
std::optional<Stamp> timestamp_form(std::string_view s) {
    Stamp t;
    Scanner in(s);
    auto year = in.number(4, 4);
    if (!year || !in.take('-')) {
        return std::nullopt;
    }
    const std::size_t month_start = in.position();
    auto month = in.number(1, 2);
    if (!month || !in.take('-')) {
        return std::nullopt;
    }
    // The position is already past the '-', so two digits and the dash make 3.
    const bool two_digit_month = in.position() - month_start == 3;
    const std::size_t day_start = in.position();
    auto day = in.number(1, 2);
    if (!day) {
        return std::nullopt;
    }
    t.year = *year;
    t.month = *month;
    t.day = *day;
    if (in.at_end()) {
        // A date alone needs two digits for month and day; the short 2001-1-2 counts only when a
        // time follows.
        if (!two_digit_month || in.position() - day_start != 2) {
            return std::nullopt;
        }
        return t;
    }
    // Blanks are skipped only when neither T nor t was taken, so "T 10:00:00" fails at the hour. A
    // date followed by nothing but blanks fails there too.
    if (!in.take('T') && !in.take('t') && in.skip_blanks() == 0) {
        return std::nullopt;
    }
    auto hour = in.number(1, 2);
    if (!hour || !in.take(':')) {
        return std::nullopt;
    }
    auto minute = in.number(2, 2);
    if (!minute || !in.take(':')) {
        return std::nullopt;
    }
    auto second = in.number(2, 2);
    if (!second) {
        return std::nullopt;
    }
    t.has_time = true;
    t.hour = *hour;
    t.minute = *minute;
    t.second = *second;
    // The dot may stand without digits: "10:00:00." leaves the fraction empty, and stamp_value
    // then writes no dot.
    if (in.take('.')) {
        t.fraction = in.digits();
    }
    const std::size_t before_zone = in.position();
    in.skip_blanks();
    if (in.take('Z')) {
        t.zone = Stamp::Zone::utc;
    } else if (in.peek('+') || in.peek('-')) {
        t.zone_sign = in.current();
        in.take(t.zone_sign);
        auto zone_hour = in.number(1, 2);
        if (!zone_hour) {
            return std::nullopt;
        }
        t.zone = Stamp::Zone::offset;
        t.zone_hour = *zone_hour;
        if (in.take(':')) {
            auto zone_minute = in.number(2, 2);
            if (!zone_minute) {
                return std::nullopt;
            }
            t.zone_minute = *zone_minute;
        }
    } else {
        // Undoes the skipping of blanks when no zone follows, so that trailing blanks still fail
        // the at_end() test below.
        in.rewind(before_zone);
    }
    if (!in.at_end()) {
        return std::nullopt;
    }
    return t;
}

// The month must be in 1..12, since it indexes DAYS; stamp_value tests it first. February has 28
// days in 1900 (divisible by 100, not by 400) and 29 in 2000.
int days_in_month(int year, int month) {
    static constexpr std::array<int, 12> DAYS = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : DAYS[static_cast<std::size_t>(month - 1)];
}

// The month is checked before the day, whose limit depends on it. For example, "2001-1-2
// 3:04:05.500 -5" becomes 2001-01-02T03:04:05.5-05:00.
LayoutValue stamp_value(const Stamp& t, std::string_view original) {
    auto invalid = [&](const char* what) {
        return ScalarError(fmt::format("invalid date {}: {}", quoted(original), what));
    };
    if (t.year < 1) {
        throw invalid("year 0 does not exist");
    }
    if (t.month < 1 || t.month > 12) {
        throw invalid("month must be in 1..12");
    }
    if (t.day < 1 || t.day > days_in_month(t.year, t.month)) {
        throw invalid("day is out of range for month");
    }
    std::string text = fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
    if (!t.has_time) {
        return LayoutValue::date(std::move(text));
    }
    if (t.hour > 23) {
        throw invalid("hour must be in 0..23");
    }
    if (t.minute > 59) {
        throw invalid("minute must be in 0..59");
    }
    if (t.second > 59) {
        throw invalid("second must be in 0..59");
    }
    text += fmt::format("T{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
    std::string fraction = t.fraction;
    // Equal fractions get equal text: .500 gives .5, and .000 leaves no fraction at all.
    while (!fraction.empty() && fraction.back() == '0') {
        fraction.pop_back();
    }
    if (!fraction.empty()) {
        text += "." + fraction;
    }
    switch (t.zone) {
    case Stamp::Zone::none:
        break;
    case Stamp::Zone::utc:
        text += "Z";
        break;
    case Stamp::Zone::offset:
        if (t.zone_hour > 23 || t.zone_minute > 59) {
            throw invalid("time zone offset must be less than 24 hours");
        }
        text += fmt::format("{}{:02}:{:02}", t.zone_sign, t.zone_hour, t.zone_minute);
        break;
    }
    return LayoutValue::timestamp(std::move(text));
}

}  // namespace

std::optional<LayoutValue> timestamp_value(std::string_view text) {
    const auto stamp = timestamp_form(text);
    if (!stamp) {
        return std::nullopt;
    }
    return stamp_value(*stamp, text);
}

}  // namespace orvane::ui::yaml11
