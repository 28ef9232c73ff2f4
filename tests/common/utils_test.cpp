/*
 * Checks the Base64 helpers against fixed strings and the coreutils program, and the duration
 * formatter against a table of seconds and a list of values it must refuse.
 */
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "orvane/utils.h"
#include "peer_process.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane::utils;
using orvane::test::TempDir;

// Encoded by coreutils, an implementation independent of ours.
std::string reference_b64(const fs::path& file) {
    return orvane::test::output_of({"/usr/bin/base64", "-w", "0", file.string()});
}

TEST(B64Encode, AgreesWithCoreutilsForEveryTailLength) {
    TempDir dir("orvane-utils");
    EXPECT_EQ(b64_encode("foobar"), "Zm9vYmFy");
    std::string out = "prefix:";
    b64_append("foo", out);
    // Each append encodes its piece on its own: "foo" gives Zm9v and "b" gives Yg==, with no bytes
    // carried over between calls.
    b64_append("b", out);
    EXPECT_EQ(out, "prefix:Zm9vYg==");
    EXPECT_EQ(b64_encode(std::string("\0\xff\xfe", 3)), "AP/+");
    std::string bytes;
    // The byte is added after the comparison, so lengths 0 to 39 are tried, covering each
    // remainder modulo 3. The cast keeps the low eight bits: i = 2 gives 274, stored as 18.
    for (unsigned i = 0; i < 40; ++i) {
        EXPECT_EQ(b64_encode(bytes), reference_b64(dir.write("k", bytes))) << i;
        bytes.push_back(static_cast<char>(i * 37 + 200));
    }
}

TEST(ParseDurationTime, FormatsHoursMinutesAndEvenRoundedSeconds) {
    // Rounding comes before the split into fields, so 3599.5 carries into a full hour. Ties go to
    // the even second: 3661.5 and 3662.5 both become 3662.
    const std::pair<double, const char*> cases[] = {
        {0, "00:00:00"},        {0.5, "00:00:00"},      {1.5, "00:00:02"},
        {2.5, "00:00:02"},      {59.4, "00:00:59"},     {59.5, "00:01:00"},
        {61, "00:01:01"},       {3599.5, "01:00:00"},   {3600, "01:00:00"},
        {3661.5, "01:01:02"},   {3662.5, "01:01:02"},   {86399.4, "23:59:59"},
        {360000, "100:00:00"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(parse_duration_time(seconds), text) << seconds;
    }
    for (const double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(parse_duration_time(bad), std::invalid_argument) << bad;
    }
}

}  // namespace
