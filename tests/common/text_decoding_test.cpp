#include "orvane/text_decoding.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using orvane::text::decode_text;
using orvane::text::DecodingError;

std::string failure(const std::string& bytes, const std::string& encoding) {
    try {
        decode_text(bytes, encoding);
    } catch (const DecodingError& e) {
        return e.what();
    }
    return "(no error)";
}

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

TEST(TextDecoding, NamesTheFirstByteThatIsNotValid) {
    const struct {
        std::string bytes;
        std::string encoding;
        std::string message;
    } cases[] = {
        {"a: \xc3\xa9\nb: caf\xe9\n", "UTF-8", "invalid UTF-8 byte #xe9 at line 2, column 7"},
        // Overlong forms and encoded surrogates are not UTF-8.
        {"t: \xc0\xaf\n", "UTF-8", "invalid UTF-8 byte #xc0 at line 1, column 4"},
        {"t: \xed\xa0\x80\n", "UTF-8", "invalid UTF-8 byte #xed at line 1, column 4"},
        {"t: caf\xe9\n", "ASCII", "byte #xe9 at byte offset 6 is not valid ASCII"},
        {"t: x\n", "NO-SUCH-ENCODING", "unknown text encoding NO-SUCH-ENCODING"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure(c.bytes, c.encoding), c.message) << c.encoding;
    }
}

}  // namespace
