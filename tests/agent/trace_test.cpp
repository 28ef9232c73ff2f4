#include "trace.h"

#include <gtest/gtest.h>

#include "orvane/secrets.h"
#include "secret_forms.h"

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

// The trace masks as the log sinks do, before a line is escaped: a form with a
// quote or a backslash would not be found once its backslashes are doubled.
TEST(Trace, NoFormOfASecretReachesIt) {
    secrets::add(test::SECRET_TOKEN);
    const auto forms = test::secret_forms(test::SECRET_TOKEN);
    test::FdCapture err(2);
    for (const auto& form : forms) {
        write_trace_line("< text 40 {\"token\": \"" + form + "\"}");
        write_trace("--- request header ---\nGET /ws/1/updates/7?token=" + form + " HTTP/1.1\n");
    }
    err.stop();
    const std::string text = err.text();
    EXPECT_EQ(test::forms_in(text, test::SECRET_TOKEN), std::vector<std::string>{}) << text;
    std::string expected;
    for (std::size_t i = 0; i < forms.size(); ++i) {
        expected += "< text 40 {\"token\": \"***\"}\n--- request header ---\nGET /ws/1/updates/7?token=*** HTTP/1.1\n";
    }
    EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace orvane::wss_interface
