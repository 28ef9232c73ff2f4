/*
 * Exercises the log file sink, from the line format and rotation to failing writes, and the choice
 * of the default log file. Most tests write through a spdlog logger and read the result back from
 * a temporary folder. The failure tests give the sink a status board and watch three places
 * together: the sink's failing state, the board's note, and the lines captured for the pane.
 * Flushing matters throughout, because buffered text is neither in the file nor able to fail yet.
 */
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "orvane/log_file.h"
#include "orvane/logging.h"
#include "orvane/secrets.h"
#include "orvane/status_board.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using orvane::test::read_file;
using orvane::log::LogFileError;
using orvane::log::LogFileSink;


// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
public:
    // Saves the old value before changing it. The value is copied into a string because the
    // pointer from getenv may become invalid once the environment changes.
    void set(const char* name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old != nullptr ? std::optional<std::string>(old) : std::nullopt});
        apply(name, value);
    }
    ~ScopedEnv() {
        // Goes backwards because a name can be set more than once. For XDG_STATE_HOME, set three
        // times in one test, the saved values are the original, "/var/state" and "relative/state";
        // undoing the newest first ends at the original.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            apply(it->first.c_str(), it->second);
        }
    }

private:
    // No value means that the variable is removed, which is different from setting it to an empty
    // string.
    static void apply(const char* name, const std::optional<std::string>& value) {
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// GoogleTest builds a new fixture object for each test, so no two tests share this folder.
class LogFile : public testing::Test {
protected:
    orvane::test::TempDir dir{"orvane-log-file"};
};

TEST_F(LogFile, WritesThePaneFormat) {
    // Neither "logs" nor "nested" exists yet; the sink has to create both.
    const fs::path path = dir.path() / "logs" / "nested" / "agent.log";
    auto sink = std::make_shared<LogFileSink>(path);
    spdlog::logger logger("log_file_test", sink);
    logger.info("first line");
    logger.error("in a URL ?project=7");
    // With no further arguments spdlog takes the text as it is, so the braces must reach the file
    // unchanged.
    logger.warn("braces {} stay");
    // The file is read through a separate handle below, which sees only what has left the logger's
    // buffer.
    logger.flush();

    const std::string text = read_file(path);
    std::vector<std::string> entries;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // A time stamp of 23 characters and the " | " after it make 26, so the index and substr
        // calls below stay inside the line.
        ASSERT_GE(line.size(), 26u) << line;
        EXPECT_EQ(line[4], '-');
        EXPECT_EQ(line[19], ',');
        // The time differs from run to run, so it is cut off after its punctuation is checked; the
        // level is padded to 7 characters, the width of "WARNING".
        entries.push_back(line.substr(23));
    }
    EXPECT_EQ(entries, (std::vector<std::string>{
                           " | INFO    | first line",
                           " | ERROR   | in a URL ?project=7",
                           " | WARNING | braces {} stay",
                       }));
#ifndef _WIN32
    // Folders that the sink made are for their owner alone.
    struct stat info {};
    ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
#endif
}

// The names that the README and --help give: the older files get their number
// before the extension, or at the end of a name without one.
TEST_F(LogFile, RotatesAndKeepsTheGivenNumberOfFilesUnderTheDocumentedNames) {
    const struct {
        const char* name;
        std::vector<std::string> files;  // sorted
    } cases[] = {
        {"agent.log", {"agent.1.log", "agent.2.log", "agent.3.log", "agent.4.log", "agent.log"}},
        {"agent", {"agent", "agent.1", "agent.2", "agent.3", "agent.4"}},
    };
    for (const auto& c : cases) {
        const orvane::test::TempDir folder("orvane-log-rotation");
        // The limit of 1000 bytes makes rotation happen after a few lines.
        auto sink = std::make_shared<LogFileSink>(folder.path() / c.name, 1000, orvane::log::LOG_FILE_COUNT);
        spdlog::logger logger("log_file_rotation", sink);
        const std::string message(100, 'x');
        // A line takes 137 bytes: 23 for the time, 13 for the level and its bars, 100 for the
        // message and a newline. At most 7 fit into 1000 bytes, so 200 lines would need 29 files,
        // and the oldest ones must be dropped to end with five.
        for (int i = 0; i < 200; ++i) {
            logger.info(message);
        }
        logger.flush();
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            names.push_back(entry.path().filename().string());
            EXPECT_LE(fs::file_size(entry.path()), 1000u) << entry.path();
        }
        // A directory is listed in no particular order, so the names are sorted to match the
        // expected lists.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.files) << c.name;
    }
}

TEST_F(LogFile, ALogFileThatCannotBeOpenedIsAClearError) {
    // A regular file stands where the log's parent folder should be, so the folder cannot be
    // created.
    const fs::path blocker = dir.write("not-a-folder", "x");
    try {
        LogFileSink sink(blocker / "agent.log");
        FAIL() << "no error";
    } catch (const LogFileError& e) {
        EXPECT_NE(std::string(e.what()).find(blocker.string()), std::string::npos) << e.what();
    }
    // Here the log path itself is a folder, which cannot be opened for writing.
    fs::create_directory(dir.path() / "a-folder");
    EXPECT_THROW(LogFileSink(dir.path() / "a-folder"), LogFileError);
}

// One logger exists before the file is opened and one is created afterwards; both must write to it
// until the sink is removed.
TEST_F(LogFile, OpenLogFileReachesExistingAndLaterLoggers) {
    auto before = orvane::log::get_logger("log_file_before");
    auto sink = orvane::log::open_log_file(dir.path() / "all.log");
    auto after = orvane::log::get_logger("log_file_after");
    orvane::log::get_logger("log_file_after");  // a second call adds no second copy
    // The loggers hold the file behind the masking of secrets.
    orvane::secrets::add("hush-5d1c");
    before->info("from before");
    after->info("from after, hush-5d1c");
    orvane::log::remove_shared_sink(sink);
    before->info("not any more");
    // The sink has left the loggers, but this pointer keeps it alive, so it can still be flushed
    // before the file is read.
    sink->flush();

    const std::string text = read_file(dir.path() / "all.log");
    EXPECT_NE(text.find("| from before\n"), std::string::npos) << text;
    // The first and the last match being the same rules out a second copy. It would also hold with
    // no match at all, so the next check is needed to show that the line is there.
    EXPECT_EQ(text.find("from after"), text.rfind("from after")) << text;
    EXPECT_NE(text.find("| from after, ***\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("not any more"), std::string::npos) << text;
}

#ifndef _WIN32
// A logger registered as get_logger registers its loggers, writing to `file`
// and flushing each line; dropped from the registry when the test ends.
class RegisteredLogger {
public:
    RegisteredLogger(const std::string& name, spdlog::sink_ptr file)
        : logger_(std::make_shared<spdlog::logger>(name, std::move(file))) {
        logger_->set_level(spdlog::level::debug);
        // Flushing at debug level pushes each line out at once, so a write error shows up at the
        // line that caused it and not when a buffer happens to fill.
        logger_->flush_on(spdlog::level::debug);
        spdlog::register_logger(logger_);
    }
    // Registering a name that is already taken throws in spdlog, so the name has to be freed for
    // later use.
    ~RegisteredLogger() { spdlog::drop(logger_->name()); }
    spdlog::logger& operator*() const { return *logger_; }
    spdlog::logger* operator->() const { return logger_.get(); }

private:
    std::shared_ptr<spdlog::logger> logger_;
};

// Matches the text anywhere in an entry and keeps the entries in their order.
std::vector<std::string> entries_with(const std::vector<std::string>& entries, const std::string& text) {
    std::vector<std::string> found;
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(found),
                 [&](const std::string& entry) { return entry.find(text) != std::string::npos; });
    return found;
}

TEST_F(LogFile, AFileWhoseWritesFailGivesOneWarningAndANoteAndNothingOnStandardError) {
    // On Linux, writes to this device fail with "No space left on device"; systems without it skip
    // the test.
    if (::access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no writable /dev/full";
    }
    // The test has its own board, so notes from other sinks cannot mix with the expected text.
    orvane::status::StatusBoard board;
    const auto job = board.publisher();
    job.publish("Feed connected since 14:02");
    auto sink = std::make_shared<LogFileSink>("/dev/full", orvane::log::LOG_FILE_MAX_BYTES,
                                              orvane::log::LOG_FILE_COUNT, board);
    RegisteredLogger logger("log_file_full", sink);
    orvane::test::LogCapture pane({"log_file_full"});

    // By default spdlog reports an exception from a sink on standard error, so an empty capture
    // shows that the sink dealt with the failure itself.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 50; ++i) {
        logger->info("line {} of a long day", i);
    }
    logger->flush();
    // Ends the capture before the checks, so that their own output is not swallowed.
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(err, "");
    EXPECT_TRUE(sink->failing());
    const auto entries = pane.entries();
    // The leading "| " keeps the warning out of this count, as it also speaks of "lines".
    EXPECT_EQ(entries_with(entries, "| line ").size(), 50u) << "the pane lost lines";
    EXPECT_EQ(entries_with(entries, "WARNING"),
              (std::vector<std::string>{"WARNING | Cannot write the log file /dev/full: No space left on "
                                        "device. It misses the lines from now until it can be written again."}));
    // The note is appended to the job's own status after "; " and does not replace it.
    EXPECT_EQ(board.current(), "Feed connected since 14:02; Log file not written: No space left on device");
    // The note is the program's: it stays when the next job starts.
    board.reset();
    EXPECT_EQ(board.current(), "Log file not written: No space left on device");
}

TEST_F(LogFile, TwoFilesThatFailAtTheSameLineAreEachAnnounced) {
    if (::access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no writable /dev/full";
    }
    orvane::status::StatusBoard board;
    auto first = std::make_shared<LogFileSink>("/dev/full", orvane::log::LOG_FILE_MAX_BYTES,
                                               orvane::log::LOG_FILE_COUNT, board);
    auto second = std::make_shared<LogFileSink>("/dev/full", orvane::log::LOG_FILE_MAX_BYTES,
                                                orvane::log::LOG_FILE_COUNT, board);
    RegisteredLogger logger("log_file_two", first);
    // spdlog does not lock a logger's list of sinks, so the second one is added before anything is
    // logged.
    logger->sinks().push_back(second);
    orvane::test::LogCapture pane({"log_file_two"});
    for (int i = 0; i < 3; ++i) {
        logger->info("line {}", i);
    }
    EXPECT_TRUE(first->failing());
    EXPECT_TRUE(second->failing());
    EXPECT_EQ(entries_with(pane.entries(), "WARNING").size(), 2u) << testing::PrintToString(pane.entries());
}

TEST_F(LogFile, AFileThatCanBeWrittenAgainEndsTheNoteAndGetsTheLaterLines) {
    const fs::path path = dir.path() / "limited.log";
    orvane::status::StatusBoard board;
    auto sink = std::make_shared<LogFileSink>(path, orvane::log::LOG_FILE_MAX_BYTES,
                                              orvane::log::LOG_FILE_COUNT, board);
    RegisteredLogger logger("log_file_limited", sink);
    orvane::test::LogCapture pane({"log_file_limited"});
    // Gives the file a size to use as the limit, and a line that must survive the failure.
    logger->info("before the limit");

    // A file size limit makes writes fail as a full disk does (EFBIG, not a signal).
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process; while it is ignored, the write returns an error
    // instead.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = old;
    // The limit is the file's present size, so any further byte is refused. The line above is
    // already on disk, because this logger flushes each line. Only the soft limit changes, since a
    // process may raise that again up to the hard limit without special rights.
    limited.rlim_cur = fs::file_size(path);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    for (int i = 0; i < 5; ++i) {
        logger->info("over the limit {}", i);
    }
    // The limit holds for the whole process, so the results are stored and the limit is lifted
    // before they are checked.
    const bool failed = sink->failing();
    const std::string note = board.current();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_TRUE(failed);
    EXPECT_EQ(note, "Log file not written: File too large");
    // Recovery needs a new line: the sink finds out that the file is writable by writing to it.
    logger->info("after the limit");
    EXPECT_FALSE(sink->failing());
    // No job has published a status on this board, so it is empty once the note is gone.
    EXPECT_EQ(board.current(), "");
    const auto entries = pane.entries();
    // Five lines failed, but the warning belongs to the start of the failure and not to each line.
    EXPECT_EQ(entries_with(entries, "WARNING").size(), 1u);
    EXPECT_EQ(entries_with(entries, "INFO | The log file"),
              (std::vector<std::string>{"INFO | The log file " + path.string() + " is written again."}))
        << testing::PrintToString(entries);
    const std::string text = read_file(path);
    EXPECT_NE(text.find("| before the limit\n"), std::string::npos) << text;
    EXPECT_NE(text.find("| after the limit\n"), std::string::npos) << text;
    // The message about the recovery must be in the file as well as in the pane.
    EXPECT_NE(text.find(" is written again.\n"), std::string::npos) << text;
}

#endif

#ifdef _WIN32
TEST(DefaultLogFile, LiesInLocalAppData) {
    ScopedEnv env;
    env.set("LOCALAPPDATA", "C:\\Users\\tester\\AppData\\Local");
    EXPECT_EQ(orvane::log::default_log_file(),
              fs::path("C:\\Users\\tester\\AppData\\Local") / "orvane-accelerator" / "orvane-accelerator.log");
    // Without the variable there is no folder to fall back on, so an error is expected and not a
    // guessed path.
    env.set("LOCALAPPDATA", std::nullopt);
    EXPECT_THROW(orvane::log::default_log_file(), orvane::log::LogFileError);
}
#else
TEST(DefaultLogFile, FollowsXdgStateHomeElseHome) {
    ScopedEnv env;
    // HOME is set to a fixed value too, so the fallback paths below do not depend on who runs the
    // test.
    env.set("HOME", "/home/tester");
    env.set("XDG_STATE_HOME", "/var/state");
    EXPECT_EQ(orvane::log::default_log_file(),
              fs::path("/var/state/orvane-accelerator/orvane-accelerator.log"));
    env.set("XDG_STATE_HOME", "relative/state");  // not absolute: ignored
    EXPECT_EQ(orvane::log::default_log_file(),
              fs::path("/home/tester/.local/state/orvane-accelerator/orvane-accelerator.log"));
    env.set("XDG_STATE_HOME", std::nullopt);
    // A missing variable must lead to the same place as a relative one.
    EXPECT_EQ(orvane::log::default_log_file(),
              fs::path("/home/tester/.local/state/orvane-accelerator/orvane-accelerator.log"));
}
#endif

}  // namespace
