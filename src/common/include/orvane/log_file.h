#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/sink.h>

#include "orvane/errors.h"
#include "orvane/status_board.h"

// The log file: the lines of every logger, in the log pane's line format, in a
// rotating file. The loggers hold it, as every sink, behind the masking of
// secrets (orvane/secrets.h).
namespace orvane::log {

// The log file cannot be opened or its folder cannot be made. what() names
// the path and the reason.
ORVANE_DECLARE_ERROR(LogFileError, Error, "logging");

inline constexpr std::size_t LOG_FILE_MAX_BYTES = 10 * 1024 * 1024;
// The file being written and the older ones beside it: for NAME.log they are
// NAME.1.log (the newest) ... NAME.4.log, for a name without an extension
// NAME.1 ... NAME.4.
inline constexpr std::size_t LOG_FILE_COUNT = 5;

// The dialog's log file "orvane-accelerator.log" in the program's state
// folder: $XDG_STATE_HOME/orvane-accelerator, or ~/.local/state/orvane-accelerator
// when XDG_STATE_HOME is unset or not absolute; %LOCALAPPDATA%\orvane-accelerator
// on Windows. Throws LogFileError when there is no home folder to put it in.
std::filesystem::path default_log_file();

// The key of the status-line note of a log file that cannot be written.
inline constexpr const char* LOG_FILE_NOTE_KEY = "log-file";

// Writes each record in the line format to `path`,
// starting a new file when it would exceed `max_bytes` and keeping `files`
// files in all. Missing folders are made, readable by their owner alone.
// The constructor throws LogFileError.
//
// A write that fails later (a full disk) loses only that line: the sink says
// so once, with a WARNING through the logger whose line failed (standard
// error for a logger that is not registered) and the note LOG_FILE_NOTE_KEY
// on `board`, and keeps trying with each line. The first line that reaches
// the file again ends the note, with an INFO line.
class LogFileSink final : public spdlog::sinks::sink {
public:
    explicit LogFileSink(const std::filesystem::path& path,
                         std::size_t max_bytes = LOG_FILE_MAX_BYTES,
                         std::size_t files = LOG_FILE_COUNT,
                         status::StatusBoard& board = status::status_board());

    const std::filesystem::path& path() const { return path_; }

    // Whether the last write or flush failed.
    bool failing() const;

    void log(const spdlog::details::log_msg& msg) override;
    void flush() override;
    // The file keeps the line format whatever a logger asks for.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    // Runs `write` on the file (and, while failing, a flush); true when the
    // file's state (failing or not) changed. Call with mutex_ held.
    template <typename Write>
    bool attempt(Write&& write);
    void announce_change();

    const std::filesystem::path path_;
    // Set while the file is not written; removed when the sink goes.
    const status::Note note_;
    mutable std::mutex mutex_;  // guards the members below
    std::unique_ptr<spdlog::sinks::rotating_file_sink_st> file_;
    bool failing_ = false;
    std::string failure_;         // why the last write failed
    std::string last_logger_;     // whose line was written last: a flush belongs to it
    // Serialises the announcements; announced_ is what they last said, and
    // announcer_ the thread that is making one.
    std::mutex announce_mutex_;
    bool announced_ = false;
    std::atomic<std::thread::id> announcer_;
};

// Opens a LogFileSink at `path` and adds it to every logger, those that exist
// and those made later (add_shared_sink). Throws LogFileError.
std::shared_ptr<LogFileSink> open_log_file(const std::filesystem::path& path);

}  // namespace orvane::log
