/*
 * Checks both halves of a round trip: escape_controls rewrites characters in the text of an XML
 * body, or returns nothing when there is nothing to rewrite, and Unescaper restores them from text
 * that arrives in pieces.
 */
#include "control_escape.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvane/python_repr.h"

namespace orvane::kestrun::xmlrpc::detail {
namespace {

const std::string ESC(ESCAPE);

TEST(ControlEscape, EscapesCarriageReturnsOnlyInTextInsideTheRoot) {
    // Carriage returns in the prolog, tags, comments and processing instructions stay, while CDATA
    // counts as text. The escape character itself, here as hexadecimal and decimal references, is
    // doubled.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"<?xml version='1.0'?>\r\n<a\r\nb='\r'>\r</a>\r\n",
         "<?xml version='1.0'?>\r\n<a\r\nb='\r'>" + ESC + "M</a>\r\n"},
        {"<a><b/>\r</b></a>", "<a><b/>" + ESC + "M</b></a>"},
        {"<a><b></b>\r</a>", "<a><b></b>" + ESC + "M</a>"},
        {"<a b='>' c=\"'>\">\r</a>", "<a b='>' c=\"'>\">" + ESC + "M</a>"},
        {"<a><!-- \r --><?p \r?><![CDATA[\r]]></a>",
         "<a><!-- \r --><?p \r?><![CDATA[" + ESC + "M]]></a>"},
        {"<a/>\r\n", std::nullopt},
        {"<a>\n</a>\r\n", std::nullopt},
        {"<a>&#x10FFFD;&#1114109;&#x10FFFC;</a>", "<a>" + ESC + ESC + ESC + ESC + "&#x10FFFC;</a>"},
    };
    for (const auto& [body, expected] : cases) {
        EXPECT_EQ(escape_controls(body), expected) << python_repr(body);
    }
}

TEST(ControlEscape, TextReadInPiecesCutAnywhereComesBackWhole) {
    // Each escaped kind, beside U+10FFFC, which shares the escape's first bytes.
    const std::string text = "a\x01\r\n" + ESC + "\xEF\xBF\xBE\xEF\xBF\xBF\xF4\x8F\xBF\xBC\x1f" + ESC +
                             ESC + "M\r";
    const auto escaped = escape_controls("<r>" + text + "</r>");
    ASSERT_TRUE(escaped);
    // Drops the 3 bytes of the opening tag and the 4 of the closing one.
    const std::string inner = escaped->substr(3, escaped->size() - 7);
    for (std::size_t first = 0; first <= inner.size(); ++first) {
        // Both bounds are inclusive, so empty pieces and cuts inside a multi-byte character are
        // tried too.
        for (std::size_t second = first; second <= inner.size(); ++second) {
            Unescaper unescaper;
            std::string out;
            unescaper.append(inner.substr(0, first), out);
            unescaper.append(inner.substr(first, second - first), out);
            unescaper.append(inner.substr(second), out);
            // The result is complete only after the flush.
            unescaper.flush(out);
            ASSERT_EQ(out, text) << "cut at " << first << " and " << second;
        }
    }
}

}  // namespace
}  // namespace orvane::kestrun::xmlrpc::detail
