/*
 * Checks how a value is fetched from a parsed layout by key, what a required and an optional key
 * accept, and how a path is made absolute. The tables hold YAML text that goes through the parser,
 * so the types compared are the ones it assigns. lookup_error turns a thrown message into a return
 * value, which lets passing and failing rows share one column.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "orvane/layout.h"
#include "orvane/layout_lookup.h"

namespace {

using orvane::ui::LayoutValue;
using orvane::ui::OrvaneUIException;
using Type = LayoutValue::Type;

std::optional<std::string> lookup_error(const std::string& yaml, Type type, bool optional = false) {
    try {
        orvane::ui::safely_get_from_config(orvane::ui::parse_layout_text(yaml), "key", type,
                                           "the caller's message", optional);
    } catch (const OrvaneUIException& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// An int is not widened to satisfy floating, and 5.0 does not pass as an integer. An empty string
// or list passes, because a required key rejects null, not emptiness.
TEST(Lookup, RequiredKeysAreCheckedForNullAndExactType) {
    const struct {
        const char* yaml;
        Type type;
        std::optional<std::string> error;
    } cases[] = {
        {"other: 1", Type::text, "the caller's message"},
        {"key:", Type::text, "the caller's message"},
        {"key: ~", Type::list, "the caller's message"},
        {"key: ''", Type::text, std::nullopt},
        {"key: []", Type::list, std::nullopt},
        {"key: 5", Type::text, "Type of input value (str) does not match 5"},
        {"key: 5", Type::floating, "Type of input value (double) does not match 5"},
        {"key: 5.0", Type::integer, "Type of input value (int) does not match 5.0"},
        {"key: true", Type::integer, "Type of input value (int) does not match true"},
        {"key: 2024-05-01", Type::text, "Type of input value (str) does not match 2024-05-01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        EXPECT_EQ(lookup_error(c.yaml, c.type), c.error);
    }
}

TEST(Lookup, OptionalKeysAreReturnedUncheckedAndEmptyOnesFallBack) {
    EXPECT_EQ(lookup_error("key: [1]", Type::text, true), std::nullopt);
    EXPECT_TRUE(orvane::ui::safely_get_from_config(orvane::ui::parse_layout_text("a: 1"), "key",
                                                   Type::text, "unused", true)
                    .is_null());

    // Zero, false and empty containers give way to the fallback just as a missing key does. Other
    // scalars come back in text form, 42 as "42", and blanks are not trimmed.
    const struct {
        const char* yaml;
        const char* text;
    } cases[] = {
        {"a: 1", "fallback"},  {"key: ''", "fallback"}, {"key: 0", "fallback"},
        {"key: 0.0", "fallback"}, {"key: false", "fallback"}, {"key: []", "fallback"},
        {"key: {}", "fallback"}, {"key: 42", "42"},       {"key: ' x '", " x "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        EXPECT_EQ(orvane::ui::optional_text(orvane::ui::parse_layout_text(c.yaml), "key", "fallback"),
                  c.text);
    }
}

TEST(Lookup, PathsAreMadeAbsoluteAndNormalisedLexically) {
    // Compared as text: on Windows "/a" is absolute on the current drive.
    const auto cwd = std::filesystem::current_path();
    // The "." and the doubled slash vanish, "c/.." cancels out and the trailing slash goes, which
    // leaves /a/b/d.
    EXPECT_EQ(orvane::ui::absolute_normal("/a/./b//c/../d/").string(),
              std::filesystem::absolute("/a/b/d").make_preferred().string());
    EXPECT_EQ(orvane::ui::absolute_normal("x/../y.png").string(), (cwd / "y.png").string());
    EXPECT_EQ(orvane::ui::absolute_normal("/").string(), std::filesystem::absolute("/").make_preferred().string());
}

}  // namespace
