/*
 * Checks that decode_text turns bytes in a named encoding into UTF-8, and that bad bytes or an
 * unknown name raise DecodingError with an exact message. The platform picks one of two conversion
 * tests: Windows code pages, or names handed to iconv. The last test is built on both, with its
 * ASCII case left out on Windows.
 */
#include "orvane/text_decoding.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using orvane::text::decode_text;
using orvane::text::DecodingError;

// Returns the message of the DecodingError, or a marker that equals no expected message, so a
// decode that wrongly succeeds shows up in the comparison. Other exception types pass through and
// fail the test.
std::string failure(const std::string& bytes, const std::string& encoding) {
    try {
        decode_text(bytes, encoding);
    } catch (const DecodingError& e) {
        return e.what();
    }
    return "(no error)";
}

#ifdef _WIN32
// The system's encoding is the ANSI code page, named as "cp" and its number.
TEST(TextDecoding, DecodesTheAnsiCodePageIntoUtf8) {
    const std::string system = orvane::text::system_text_encoding();
    EXPECT_TRUE(system == "UTF-8" || system.starts_with("cp")) << system;
    EXPECT_EQ(decode_text("t: caf\xe9 \x80\n", "cp1252"), "t: caf\xc3\xa9 \xe2\x82\xac\n");
    // A bare number selects the same code page as the "cp" form.
    EXPECT_EQ(decode_text("t: caf\xe9\n", "1252"), "t: caf\xc3\xa9\n");
    EXPECT_EQ(decode_text("t: \x82\xa0\n", "cp932"), "t: \xe3\x81\x82\n");
    EXPECT_EQ(decode_text("", "cp1252"), "");
    EXPECT_EQ(failure("t: \x82", "cp932"), "the text is not valid cp932");  // a lead byte alone
    EXPECT_EQ(failure("t: x\n", "cp99999"), "unknown text encoding cp99999");
    EXPECT_EQ(failure("t: x\n", "cp12ab"), "unknown text encoding cp12ab");
}
#else
TEST(TextDecoding, DecodesTheGivenEncodingIntoUtf8) {
    EXPECT_EQ(orvane::text::system_text_encoding(), "UTF-8");  // the C locale of a test reads as UTF-8
    EXPECT_EQ(decode_text("t: caf\xe9\n", "ISO-8859-1"), "t: caf\xc3\xa9\n");
    EXPECT_EQ(decode_text("t: caf\xc3\xa9\n", "UTF-8"), "t: caf\xc3\xa9\n");
    EXPECT_EQ(decode_text("t: caf\xc3\xa9\n", "utf_8"), "t: caf\xc3\xa9\n");
    EXPECT_EQ(decode_text("", "ISO-8859-1"), "");
    // Longer than iconv's output chunk, every byte growing to two.
    const std::string latin(10000, '\xe9');
    std::string expected;
    for (std::size_t i = 0; i < latin.size(); ++i) {
        expected += "\xc3\xa9";
    }
    EXPECT_EQ(decode_text(latin, "ISO-8859-1"), expected);
}
#endif

TEST(TextDecoding, NamesTheFirstByteThatIsNotValid) {
    // Lines and columns count from 1, byte offsets from 0. In "b: caf" and the bad byte, six
    // characters come before it, hence column 7; in the ASCII case the same six give offset 6.
    const struct {
        std::string bytes;
        std::string encoding;
        std::string message;
    } cases[] = {
        {"a: \xc3\xa9\nb: caf\xe9\n", "UTF-8", "invalid UTF-8 byte #xe9 at line 2, column 7"},
        // Overlong forms and encoded surrogates are not UTF-8.
        {"t: \xc0\xaf\n", "UTF-8", "invalid UTF-8 byte #xc0 at line 1, column 4"},
        {"t: \xed\xa0\x80\n", "UTF-8", "invalid UTF-8 byte #xed at line 1, column 4"},
#ifndef _WIN32
        {"t: caf\xe9\n", "ASCII", "byte #xe9 at byte offset 6 is not valid ASCII"},
#endif
        {"t: x\n", "NO-SUCH-ENCODING", "unknown text encoding NO-SUCH-ENCODING"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure(c.bytes, c.encoding), c.message) << c.encoding;
    }
}

}  // namespace
