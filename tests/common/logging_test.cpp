#include <thread>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/spdlog.h>

#include "log_capture.h"
#include "orvane/logging.h"
#include "orvane/stop.h"

namespace {

std::string format_at(std::chrono::system_clock::time_point when, spdlog::level::level_enum level,
                      std::string_view text) {
    spdlog::details::log_msg msg(when, spdlog::source_loc{}, "t", level, text);
    spdlog::memory_buf_t buf;
    orvane::log::LineFormatter{}.format(msg, buf);
    return std::string(buf.data(), buf.size());
}

TEST(LineFormat, LevelNamesArePaddedToSeven) {
    const auto now = std::chrono::system_clock::now();
    const struct {
        spdlog::level::level_enum level;
        const char* shown;
    } cases[] = {
        {spdlog::level::debug, " | DEBUG   | m\n"},   {spdlog::level::info, " | INFO    | m\n"},
        {spdlog::level::warn, " | WARNING | m\n"},    {spdlog::level::err, " | ERROR   | m\n"},
        {spdlog::level::critical, " | CRITICAL | m\n"},
    };
    for (const auto& c : cases) {
        const auto line = format_at(now, c.level, "m");
        EXPECT_EQ(line.substr(23), c.shown) << line;
        EXPECT_TRUE(std::regex_match(line.substr(0, 23),
                                     std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3})")))
            << line;
    }
}

TEST(LineFormat, MillisecondsAreCutNotRounded) {
    using namespace std::chrono;
    const auto base = sys_seconds{seconds{1700000000}};
    EXPECT_EQ(format_at(base + microseconds(999999), spdlog::level::info, "x").substr(19, 4), ",999");
    EXPECT_EQ(format_at(base + microseconds(1999), spdlog::level::info, "x").substr(19, 4), ",001");
}

TEST(Logger, MessagesAreNotFormatStrings) {
    orvane::test::LogCapture capture({"logging_test"});
    spdlog::get("logging_test")->info(std::string("braces {} and {0} stay"));
    ASSERT_EQ(capture.entries().size(), 1u);
    EXPECT_EQ(capture.entries()[0], "INFO | braces {} and {0} stay");
}

// A test's capture ends while a thread of the code under test still logs
// (a sender retrying, say): neither the capture nor the logger is harmed.
TEST(Logger, CapturesComeAndGoWhileAnotherThreadLogs) {
    // Registered bare: no sink of its own, so the flood of lines goes nowhere else.
    auto logger = std::make_shared<spdlog::logger>("logging_busy");
    spdlog::register_logger(logger);
    std::jthread busy([&logger](std::stop_token stop) {
        while (!stop.stop_requested()) {
            logger->info("busy");
        }
    });
    for (int i = 0; i < 2000; ++i) {
        orvane::test::LogCapture capture({"logging_busy"});
        std::this_thread::yield();
    }
    orvane::test::LogCapture last({"logging_busy"});
    while (last.lines().empty()) {
        std::this_thread::yield();
    }
    EXPECT_EQ(orvane::test::log_entry(last.lines().front()), "INFO | busy");
}

TEST(Stop, SleepEndsAtOnceOnStop) {
    std::stop_source source;
    const auto start = std::chrono::steady_clock::now();
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        source.request_stop();
    });
    EXPECT_FALSE(orvane::sleep_for(source.get_token(), std::chrono::seconds(30)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(orvane::sleep_for(std::stop_token{}, std::chrono::milliseconds(1)));
}

}  // namespace
