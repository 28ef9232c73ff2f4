/*
 * Checks the helpers that prepare a run's upload body: cutting text at a character count,
 * formatting a duration, shortening a body for the log and encoding a file as base64. The first
 * three get values in memory, while the encoder reads real files from a temporary directory. The
 * duration tests also capture the "pt_api" log, because a rejected value has to leave a line there
 * and an accepted one must leave none.
 */
#include <filesystem>
#include <optional>
#include <system_error>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "orvane/utils.h"
#include "run_body.h"
#include "temp_dir.h"

namespace {

using orvane::pt_api::detail::append_b64_encoded_file;
using orvane::pt_api::detail::first_code_points;
using orvane::pt_api::detail::Payload;
using orvane::pt_api::detail::run_duration;
using orvane::test::LogCapture;
using orvane::test::TempDir;

// U+FFFD, the replacement character, as three UTF-8 bytes. It takes the place of a single bad
// byte, so a result can have more bytes than its input.
const std::string FFFD = "\xEF\xBF\xBD";

TEST(FirstCodePoints, CountsCharactersNotBytesAndNeverSplitsOne) {
    const std::string e_acute = "\xC3\xA9";           // 2 bytes
    const std::string euro = "\xE2\x82\xAC";          // 3 bytes
    const std::string emoji = "\xF0\x9F\x98\x80";     // 4 bytes
    std::string mixed;
    for (int i = 0; i < 100; ++i) {
        mixed += "a" + e_acute + euro + emoji;  // 4 characters, 10 bytes
    }
    // For mixed, 255 characters are 63 groups of 4 (252) plus 3 more, hence 63 * 10 bytes and then
    // "a", e_acute and euro. Malformed input gives one mark per byte, not per sequence: the two
    // bytes "\xE2\x82" become two marks. The literal "a\xFF" "b" is split because a hex escape
    // takes in the hex digits after it, and b is one.
    const struct {
        std::string text;
        std::size_t count;
        std::string expected;
    } cases[] = {
        {"", 255, ""},
        {std::string(255, 'x'), 255, std::string(255, 'x')},
        {std::string(256, 'x'), 255, std::string(255, 'x')},
        {mixed, 255, mixed.substr(0, 63 * 10) + "a" + e_acute + euro},
        {mixed, 6, "a" + e_acute + euro + emoji + "a" + e_acute},
        // A 4-byte character as the 255th is taken whole; as the 256th, not at all.
        {std::string(254, 'x') + emoji + "y", 255, std::string(254, 'x') + emoji},
        {std::string(255, 'x') + emoji, 255, std::string(255, 'x')},
        // Bytes outside well-formed sequences each count as one character.
        {"a\xFF" "b", 255, "a" + FFFD + "b"},
        {"\xC3", 255, FFFD},                                  // cut-off sequence at the end
        {"\xE2\x82" "x", 255, FFFD + FFFD + "x"},             // cut-off sequence inside
        {"\xC0\xAF", 255, FFFD + FFFD},                       // overlong "/"
        {"\xED\xA0\x80", 255, FFFD + FFFD + FFFD},            // surrogate
        {"\xF4\x90\x80\x80", 255, FFFD + FFFD + FFFD + FFFD}, // above U+10FFFF
        {"\xFF\xFF\xFF", 2, FFFD + FFFD},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(first_code_points(c.text, c.count), c.expected) << c.text.size() << " bytes";
    }
}

TEST(RunDuration, SecondsAsHoursMinutesSecondsAndTextAsItIs) {
    // Numbers are rounded to whole seconds before they are split, so 59.5 becomes 60 and carries
    // into the minutes. Hours have no upper limit: 5,000,000,000 s is 1388888 h and 3200 s, which
    // is 53 min 20 s, and this needs more than 32 bits. Text passes unchanged, even "12" and the
    // empty string.
    const struct {
        std::optional<nlohmann::json> duration;
        std::string expected;
    } cases[] = {
        {std::nullopt, "00:00:00"},
        {3725.4, "01:02:05"},
        {3725, "01:02:05"},
        {std::int64_t{5'000'000'000}, "1388888:53:20"},
        {0, "00:00:00"},
        {59.5, "00:01:00"},
        {"00:01:02", "00:01:02"},
        {"12", "12"},
        {"", ""},
    };
    for (const auto& c : cases) {
        LogCapture log({"pt_api"});
        EXPECT_EQ(run_duration(c.duration), c.expected) << (c.duration ? c.duration->dump() : "none");
        EXPECT_TRUE(log.entries().empty());
    }
}

TEST(RunDuration, AnythingElseIsLoggedAndSentAsTheDefault) {
    // A JSON null is logged as a bad value, unlike the absent duration above, which gives the same
    // default silently.
    for (const auto& duration : {nlohmann::json(-1), nlohmann::json(-0.6), nlohmann::json(1e300),
                                 nlohmann::json(true), nlohmann::json(nullptr),
                                 nlohmann::json::array({1}), nlohmann::json{{"s", 1}}}) {
        LogCapture log({"pt_api"});
        EXPECT_EQ(run_duration(duration), "00:00:00") << duration.dump();
        EXPECT_EQ(log.entries(),
                  std::vector<std::string>{"INFO | Duration " + duration.dump() +
                                           " is not a number of seconds; run-duration 00:00:00 is sent"});
    }
}

TEST(PayloadForLog, CutsEachAttachmentContentAndKeepsTheRest) {
    Payload p;
    const std::string big(100, 'Q');
    p.body = R"({"files":[{"content_encoded":")";
    // Each pair is the offset of a content in the body and its length, so the offset has to be
    // taken before the content is appended.
    p.contents.emplace_back(p.body.size(), big.size());
    p.body += big + R"("},{"content_encoded":")";
    p.contents.emplace_back(p.body.size(), 0);
    p.body += R"("},{"content_encoded":")";
    p.contents.emplace_back(p.body.size(), 4);
    p.body += R"(Zm9v"}]})";
    // Contents keep at most 64 characters, and the note with the full length follows even short or
    // empty ones. The raw strings need the x delimiter because the expected text itself contains
    // )" after "characters".
    EXPECT_EQ(p.for_log(), R"({"files":[{"content_encoded":")" + std::string(64, 'Q') +
                               R"x(...(100 characters)"},{"content_encoded":"...(0 characters)"},)x"
                               R"x({"content_encoded":"Zm9v...(4 characters)"}]})x");
}

// The file's content in base64, read in pieces as the upload reads it.
std::string encoded_file(const std::string& path) {
    std::string out;
    append_b64_encoded_file(path, out);
    return out;
}

TEST(AppendB64EncodedFile, EncodesWholeFilesWithPadding) {
    TempDir dir("orvane-run-body");
    const std::pair<std::string, std::string> known[] = {
        {"", ""},         {"f", "Zg=="},       {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [content, encoded] : known) {
        EXPECT_EQ(encoded_file(dir.write("k", content).string()), encoded) << content;
    }

    // All 256 byte values, zero included; 256 leaves a remainder of 1 when divided by 3, so the
    // result ends in padding.
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        bytes.push_back(static_cast<char>(i));
    }
    // Larger than one read, and not a multiple of 3.
    std::string big;
    for (unsigned i = 0; i < 3 * 1024 * 1024 + 1; ++i) {
        // The product outgrows 32 bits for larger i and wraps, which is well defined for unsigned,
        // so the content is the same in each run.
        big.push_back(static_cast<char>((i * 7919u) >> 3));
    }
    for (const auto& content : {bytes, big}) {
        const auto file = dir.write("bin", content);
        // Encoding the content in one go is the reference; a piece boundary that fell inside a
        // group of 3 bytes would show up as a difference.
        EXPECT_EQ(encoded_file(file.string()), orvane::utils::b64_encode(content)) << content.size();
    }
}

TEST(AppendB64EncodedFile, AppendsInPlaceAndLeavesTheBufferAsItWasOnFailure) {
    TempDir dir("orvane-run-body");
    std::string out = "prefix:";
    append_b64_encoded_file(dir.write("a", "foob").string(), out);
    EXPECT_EQ(out, "prefix:Zm9vYg==");

    const orvane::test::UnreadableFile dangling(dir.path(), "dangling");
    std::filesystem::create_directory(dir.path() / "dir.log");
    // The same buffer goes through all three failures, so bytes left behind by one of them would
    // fail the comparison right after it.
    for (const auto& bad : {dir.path() / "dangling", dir.path() / "dir.log", dir.path() / "missing"}) {
        EXPECT_THROW(append_b64_encoded_file(bad.string(), out), std::system_error) << bad;
        EXPECT_EQ(out, "prefix:Zm9vYg==");
    }
}


}  // namespace
