#include "trace.h"

#include <gtest/gtest.h>

namespace orvane::wss_interface {
namespace {

TEST(OneLine, EscapesLineBreaksAndControlCharacters) {
    EXPECT_EQ(one_line("a\nb\r\tc\\d"), "a\\nb\\r\\x09c\\\\d");
}

}  // namespace
}  // namespace orvane::wss_interface
