// The masker that hides secrets in log lines, log files and the feed's trace.
#include "orvane/masker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvane {
namespace {

struct MaskCase {
    std::string name;
    std::string text;
    std::string masked;
};

class MaskerForms : public testing::TestWithParam<MaskCase> {};

// The token "s3cr/t+k=n&x" in the forms it can take on the wire.
TEST_P(MaskerForms, HidesTheSecretInEveryForm) {
    const Masker masker("s3cr/t+k=n&x");
    EXPECT_EQ(masker.apply(GetParam().text), GetParam().masked);
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, MaskerForms,
    testing::Values(
        MaskCase{"Raw", "GET /ws/1/updates/7?token=s3cr/t+k=n&x HTTP/1.1",
                 "GET /ws/1/updates/7?token=*** HTTP/1.1"},
        MaskCase{"PercentEncoded", "token=s3cr%2Ft%2Bk%3Dn%26x&y=1", "token=***&y=1"},
        MaskCase{"PercentEncodedLowerCase", "token=s3cr%2ft%2bk%3dn%26x", "token=***"},
        MaskCase{"PercentEncodedSlashKept", "token=s3cr/t%2Bk%3Dn%26x", "token=***"},
        // base64 of the token alone, and of "me@example.org:" + token as in Basic auth.
        MaskCase{"Base64", "czNjci90K2s9biZ4", "***"},
        MaskCase{"Base64InsideBasicAuth", "Authorization: Basic bWVAZXhhbXBsZS5vcmc6czNjci90K2s9biZ4",
                 "Authorization: Basic bWVAZXhhbXBsZS5vcmc6***"},
        // base64 of "a:" + token: the token starts at the third byte.
        MaskCase{"Base64AtAnotherOffset", "Basic YTpzM2NyL3Qraz1uJng=", "Basic YTp***g="},
        MaskCase{"JsonWithTheSlashEscaped", R"({"token": "s3cr\/t+k=n&x"})", R"({"token": "***"})"},
        MaskCase{"Twice", "s3cr/t+k=n&x s3cr/t+k=n&x", "*** ***"},
        MaskCase{"Unrelated", "Host: localhost:4443", "Host: localhost:4443"}),
    [](const auto& info) { return info.param.name; });

TEST(Masker, HidesTheUrlSafeBase64Form) {
    // base64 of "~~~>>>???" is "fn5+Pj4+Pz8/", its URL-safe form "fn5-Pj4-Pz8_".
    const Masker masker("~~~>>>???");
    EXPECT_EQ(masker.apply("x=fn5-Pj4-Pz8_"), "x=***");
    EXPECT_EQ(masker.apply("x=fn5+Pj4+Pz8/"), "x=***");
}

// Inside a JSON string, as writers put it: with the non-ASCII characters as
// they are or as \u escapes (either case of hex digit), the slash escaped or not.
TEST(Masker, HidesTheSecretInsideJsonStrings) {
    const std::string secret = "q\"b\\c/\xc3\xa9\xf0\x9f\x98\x80\t\x01";  // q"b\c/é😀 tab U+0001
    const Masker masker(secret);
    const nlohmann::json value = secret;
    for (const std::string& text : {value.dump(), value.dump(-1, ' ', true),
                                    std::string(R"("q\"b\\c\/\u00E9\uD83D\uDE00\t\u0001")")}) {
        EXPECT_EQ(masker.apply("{\"t\":" + text + "}"), "{\"t\":\"***\"}") << text;
    }
}

TEST(Masker, AnEmptySecretMasksNothing) {
    EXPECT_EQ(Masker("").apply("token="), "token=");
}

TEST(Masker, HidesEverySecretInItsRawEncodedAndBase64Forms) {
    Masker masker;
    EXPECT_TRUE(masker.empty());
    masker.add("");
    EXPECT_TRUE(masker.empty());
    masker.add("s3cr/t+k=n&x");
    masker.add("abc");
    masker.add("abcdef");  // holds the other secret: hidden whole
    const struct {
        const char* text;
        const char* masked;
    } cases[] = {
        {"?token=s3cr/t+k=n&x end", "?token=*** end"},
        {"?token=s3cr%2Ft%2Bk%3Dn%26x", "?token=***"},
        {"q=s3cr/t%2bk%3dn%26x", "q=***"},
        // base64 of "user:s3cr/t+k=n&x", the secret in the middle of a longer text
        {"Basic dXNlcjpzM2NyL3Qraz1uJng=", "Basic dXNlcjp***g="},
        {"abcdef and abc", "*** and ***"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(masker.apply(c.text), c.masked) << c.text;
    }
}

}  // namespace
}  // namespace orvane
