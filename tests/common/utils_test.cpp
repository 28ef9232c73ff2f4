#include <dirent.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "orvane/utils.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane::utils;
using orvane::test::TempDir;

TEST(ParseStatusStr, MapsExactlyTwoWordsAndEverythingElseToNA) {
    const std::pair<const char*, const char*> cases[] = {
        {"Success", "PASSED"}, {"Failure", "FAILED"}, {"success", "N/A"}, {"Success ", "N/A"},
        {"FAILURE", "N/A"},    {"PASSED", "N/A"},      {"", "N/A"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(parse_status_str(in), out) << in;
    }
}

TEST(AddAuthToUrl, TakesOnlyTheNetworkLocationOfTheHost) {
    const std::pair<const char*, const char*> cases[] = {
        {"feed.example.org", "wss://feed.example.org"},
        {"feed.example.org:9000", "wss://feed.example.org:9000"},
        {"https://Feed.Example.ORG:8443/some/path", "wss://Feed.Example.ORG:8443"},
        {"ws://h.example.org", "wss://h.example.org"},
        {"user:pw@Host", "wss://user:pw@Host"},
        {"host?x=1", "wss://host"},
        {"host#frag", "wss://host"},
        {"http://host:1?q#f", "wss://host:1"},
        {"//host:1/x", "wss://host:1"},
        {"a1+b-c.d://h", "wss://h"},
        // "//" not directly behind a scheme: no network location.
        {"host/a//b", "wss://"},
        {"a_b://h", "wss://"},
        {"localhost:8080//x", "wss://"},
        // The URL API writes an IPv4 address in its usual form.
        {"127.1:5", "wss://127.0.0.1:5"},
        {"", "wss://"},
    };
    for (const auto& [host, start] : cases) {
        EXPECT_EQ(add_auth_to_URL(host, "42", "T0k"), std::string(start) + "/ws/1/updates/42?token=T0k")
            << host;
    }
}

TEST(AddAuthToUrl, PercentEncodesProjectAndToken) {
    EXPECT_EQ(add_auth_to_URL("h", "My Project", "a b&c=%2F/?#\u00fc+"),
              "wss://h/ws/1/updates/My%20Project?token=a+b%26c%3d%252F%2f%3f%23%c3%bc%2b");
    // A network location that no client could use still gets the token encoded.
    EXPECT_EQ(add_auth_to_URL("host/a//b", "1", "a&b"), "wss:///ws/1/updates/1?token=a%26b");
}

// The names readdir gives, in its order: what the file system lists.
std::vector<std::string> raw_listing(const fs::path& dir) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), &closedir);
    while (dirent* e = readdir(d.get())) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    return names;
}

TEST(FilesInDir, ListsNonDirectoriesInFileSystemOrder) {
    TempDir dir("orvane-utils");
    for (int i = 0; i < 20; ++i) {
        dir.write("f" + std::to_string(i) + ".log", "x");
    }
    dir.write(".hidden", "h");
    fs::create_directory(dir.path() / "sub");
    dir.write("sub/inner.txt", "i");
    fs::create_symlink(dir.path() / "f1.log", dir.path() / "link-to-file");
    fs::create_symlink(dir.path() / "sub", dir.path() / "link-to-dir");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");

    std::vector<std::string> expected;
    for (const auto& name : raw_listing(dir.path())) {
        if (name != "sub" && name != "link-to-dir") {
            expected.push_back(name);
        }
    }
    ASSERT_EQ(expected.size(), 23u);
    EXPECT_EQ(files_in_dir(dir.path().string()), expected);
}

TEST(FilesInDir, NeverFails) {
    TempDir dir("orvane-utils");
    const auto file = dir.write("plain.txt", "x");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    for (const std::string& path : {std::string(), (dir.path() / "missing").string(), file.string(),
                                   (dir.path() / "dangling").string()}) {
        EXPECT_TRUE(files_in_dir(path).empty()) << path;
    }
    fs::create_directory(dir.path() / "empty");
    EXPECT_TRUE(files_in_dir((dir.path() / "empty").string()).empty());
}

// Encoded by coreutils, an implementation independent of ours.
std::string reference_b64(const fs::path& file) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("base64 -w 0 '" + file.string() + "'").c_str(), "r"),
                                               &pclose);
    std::string out;
    char buf[65536];
    while (const size_t n = fread(buf, 1, sizeof buf, pipe.get())) {
        out.append(buf, n);
    }
    return out;
}

TEST(B64EncodedFile, EncodesWholeFilesWithPadding) {
    TempDir dir("orvane-utils");
    const std::pair<std::string, std::string> known[] = {
        {"", ""},         {"f", "Zg=="},       {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [content, encoded] : known) {
        EXPECT_EQ(b64_encoded_file(dir.write("k", content).string()), encoded) << content;
    }

    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        bytes.push_back(static_cast<char>(i));
    }
    // Larger than one read, and not a multiple of 3.
    std::string big;
    for (unsigned i = 0; i < 3 * 1024 * 1024 + 1; ++i) {
        big.push_back(static_cast<char>((i * 7919u) >> 3));
    }
    for (const auto& content : {bytes, big}) {
        const auto file = dir.write("bin", content);
        EXPECT_EQ(b64_encoded_file(file.string()), reference_b64(file)) << content.size();
    }
}

TEST(B64Encode, AgreesWithTheFileEncoderForEveryTailLength) {
    TempDir dir("orvane-utils");
    EXPECT_EQ(b64_encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(b64_encode(std::string("\0\xff\xfe", 3)), "AP/+");
    std::string bytes;
    for (unsigned i = 0; i < 40; ++i) {
        EXPECT_EQ(b64_encode(bytes), reference_b64(dir.write("k", bytes))) << i;
        bytes.push_back(static_cast<char>(i * 37 + 200));
    }
}

TEST(B64EncodedFile, AppendsInPlaceAndLeavesTheBufferAsItWasOnFailure) {
    TempDir dir("orvane-utils");
    std::string out = "prefix:";
    append_b64_encoded_file(dir.write("a", "foob").string(), out);
    EXPECT_EQ(out, "prefix:Zm9vYg==");

    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    fs::create_directory(dir.path() / "dir.log");
    for (const auto& bad : {dir.path() / "dangling", dir.path() / "dir.log", dir.path() / "missing"}) {
        EXPECT_THROW(append_b64_encoded_file(bad.string(), out), std::system_error) << bad;
        EXPECT_EQ(out, "prefix:Zm9vYg==");
        EXPECT_THROW(b64_encoded_file(bad.string()), std::system_error) << bad;
    }
}

TEST(ParseDurationTime, FormatsHoursMinutesAndEvenRoundedSeconds) {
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
