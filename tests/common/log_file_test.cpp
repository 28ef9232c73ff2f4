#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "orvane/log_file.h"
#include "orvane/logging.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using orvane::log::LogFileError;
using orvane::log::LogFileSink;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
public:
    void set(const char* name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old != nullptr ? std::optional<std::string>(old) : std::nullopt});
        apply(name, value);
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            apply(it->first.c_str(), it->second);
        }
    }

private:
    static void apply(const char* name, const std::optional<std::string>& value) {
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class LogFile : public testing::Test {
protected:
    orvane::test::TempDir dir{"orvane-log-file"};
};

TEST_F(LogFile, WritesThePaneFormatAndMasksSecretsFromThenOn) {
    const fs::path path = dir.path() / "logs" / "nested" / "agent.log";
    auto sink = std::make_shared<LogFileSink>(path);
    spdlog::logger logger("log_file_test", sink);
    logger.info("token is t0k3n");
    sink->add_secret("t0k3n");
    logger.error("token is t0k3n, in a URL ?token=t0k3n");
    logger.warn("braces {} stay");
    logger.flush();

    const std::string text = read_file(path);
    std::vector<std::string> entries;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        ASSERT_GE(line.size(), 26u) << line;
        EXPECT_EQ(line[4], '-');
        EXPECT_EQ(line[19], ',');
        entries.push_back(line.substr(23));
    }
    EXPECT_EQ(entries, (std::vector<std::string>{
                           " | INFO    | token is t0k3n",
                           " | ERROR   | token is ***, in a URL ?token=***",
                           " | WARNING | braces {} stay",
                       }));
#ifndef _WIN32
    // Folders that the sink made are for their owner alone.
    struct stat info {};
    ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
#endif
}

TEST_F(LogFile, RotatesAndKeepsTheGivenNumberOfFiles) {
    const fs::path path = dir.path() / "r.log";
    auto sink = std::make_shared<LogFileSink>(path, 1000, 5);
    spdlog::logger logger("log_file_rotation", sink);
    const std::string message(100, 'x');
    for (int i = 0; i < 200; ++i) {
        logger.info(message);
    }
    logger.flush();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
        EXPECT_LE(fs::file_size(entry.path()), 1000u) << entry.path();
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"r.1.log", "r.2.log", "r.3.log", "r.4.log", "r.log"}));
}

TEST_F(LogFile, ALogFileThatCannotBeOpenedIsAClearError) {
    const fs::path blocker = dir.write("not-a-folder", "x");
    try {
        LogFileSink sink(blocker / "agent.log");
        FAIL() << "no error";
    } catch (const LogFileError& e) {
        EXPECT_NE(std::string(e.what()).find(blocker.string()), std::string::npos) << e.what();
    }
    fs::create_directory(dir.path() / "a-folder");
    EXPECT_THROW(LogFileSink(dir.path() / "a-folder"), LogFileError);
}

TEST_F(LogFile, OpenLogFileReachesExistingAndLaterLoggers) {
    auto before = orvane::log::get_logger("log_file_before");
    auto sink = orvane::log::open_log_file(dir.path() / "all.log");
    auto after = orvane::log::get_logger("log_file_after");
    orvane::log::get_logger("log_file_after");  // a second call adds no second copy
    orvane::log::mask_in_log_files("hush");
    before->info("from before");
    after->info("from after, hush");
    orvane::log::remove_shared_sink(sink);
    before->info("not any more");
    sink->flush();

    const std::string text = read_file(dir.path() / "all.log");
    EXPECT_NE(text.find("| from before\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("from after"), text.rfind("from after")) << text;
    EXPECT_NE(text.find("| from after, ***\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("not any more"), std::string::npos) << text;
}

#ifdef _WIN32
TEST(DefaultLogFile, LiesInLocalAppData) {
    ScopedEnv env;
    env.set("LOCALAPPDATA", "C:\\Users\\tester\\AppData\\Local");
    EXPECT_EQ(orvane::log::default_log_file(),
              fs::path("C:\\Users\\tester\\AppData\\Local") / "orvane-accelerator" / "orvane-accelerator.log");
    env.set("LOCALAPPDATA", std::nullopt);
    EXPECT_THROW(orvane::log::default_log_file(), orvane::log::LogFileError);
}
#else
TEST(DefaultLogFile, FollowsXdgStateHomeElseHome) {
    ScopedEnv env;
    env.set("HOME", "/home/tester");
    env.set("XDG_STATE_HOME", "/var/state");
    EXPECT_EQ(orvane::log::default_log_file(),
              fs::path("/var/state/orvane-accelerator/orvane-accelerator.log"));
    env.set("XDG_STATE_HOME", "relative/state");  // not absolute: ignored
    EXPECT_EQ(orvane::log::default_log_file(),
              fs::path("/home/tester/.local/state/orvane-accelerator/orvane-accelerator.log"));
    env.set("XDG_STATE_HOME", std::nullopt);
    EXPECT_EQ(orvane::log::default_log_file(),
              fs::path("/home/tester/.local/state/orvane-accelerator/orvane-accelerator.log"));
}
#endif

}  // namespace
