#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "orvane/errors.h"
#include "orvane/masker.h"

// The log file: the lines of every logger, in the log pane's line format, in a
// rotating file, with secrets masked.
namespace orvane::log {

// The log file cannot be opened or its folder cannot be made. what() names
// the path and the reason.
ORVANE_DECLARE_ERROR(LogFileError, Error, "logging");

inline constexpr std::size_t LOG_FILE_MAX_BYTES = 10 * 1024 * 1024;
// The file being written and the older ones beside it ("name.1.log" ...).
inline constexpr std::size_t LOG_FILE_COUNT = 5;

// The dialog's log file "orvane-accelerator.log" in the program's state
// folder: $XDG_STATE_HOME/orvane-accelerator, or ~/.local/state/orvane-accelerator
// when XDG_STATE_HOME is unset or not absolute; %LOCALAPPDATA%\orvane-accelerator
// on Windows. Throws LogFileError when there is no home folder to put it in.
std::filesystem::path default_log_file();

// Writes each record, its message masked, in the line format to `path`,
// starting a new file when it would exceed `max_bytes` and keeping `files`
// files in all. Missing folders are made, readable by their owner alone.
// Throws LogFileError.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit LogFileSink(const std::filesystem::path& path,
                         std::size_t max_bytes = LOG_FILE_MAX_BYTES,
                         std::size_t files = LOG_FILE_COUNT);

    // Masks `secret` in every later line. Safe from any thread.
    void add_secret(std::string_view secret);

    const std::filesystem::path& path() const { return path_; }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;
    // The file keeps the line format whatever a logger asks for.
    void set_pattern_(const std::string&) override {}
    void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

private:
    std::filesystem::path path_;
    std::unique_ptr<spdlog::sinks::rotating_file_sink_st> file_;
    Masker masker_;
};

// Opens a LogFileSink at `path` and adds it to every logger, those that exist
// and those made later (add_shared_sink). Throws LogFileError.
std::shared_ptr<LogFileSink> open_log_file(const std::filesystem::path& path);

// Masks `secret` in every later line of the log files that open_log_file
// opened. Call it with each hidden value before the job that gets it starts.
void mask_in_log_files(std::string_view secret);

}  // namespace orvane::log
