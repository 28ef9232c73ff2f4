#include "trace.h"

#include <gtest/gtest.h>

namespace orvane::wss_interface {
namespace {

TEST(OneLine, EscapesLineBreaksAndControlCharacters) {
    EXPECT_EQ(one_line("a\nb\r\tc\\d"), "a\\nb\\r\\x09c\\\\d");
}

// A text handed over whole is escaped the same way, and kept as it is when it needs nothing.
TEST(OneLine, TextsGivenUpAreEscapedAlike) {
    for (const std::string text : {"a\nb\r\tc\\d", "{\"kind\": \"x\", \"t\": \"caf\xc3\xa9\"}", "", "\x7f", "tab\tend"}) {
        EXPECT_EQ(one_line(std::string(text)), one_line(std::string_view(text))) << text;
    }
    EXPECT_EQ(one_line(std::string("{\"a\": 1}")), "{\"a\": 1}");
}

}  // namespace
}  // namespace orvane::wss_interface
