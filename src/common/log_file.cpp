#include "orvane/log_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <spdlog/common.h>
#include <spdlog/spdlog.h>

#include "orvane/logging.h"
#include "orvane/state_dir.h"

namespace fs = std::filesystem;

namespace orvane::log {
namespace {

constexpr const char* APP_FOLDER = "orvane-accelerator";
constexpr const char* FILE_NAME = "orvane-accelerator.log";

#ifdef _WIN32
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}
#endif

// Makes the missing folders of `folder` one by one, each for its owner alone.
void make_folders(const fs::path& folder) {
    std::error_code ec;
    if (folder.empty() || fs::is_directory(folder, ec)) {
        return;
    }
    make_folders(folder.parent_path());
    ec.clear();
#ifdef _WIN32
    fs::create_directory(folder, ec);
#else
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        ec.assign(errno, std::generic_category());
    }
#endif
    if (ec) {
        throw LogFileError("Cannot make the log folder " + folder.string() + ": " + ec.message());
    }
}

// The cause in an error of spdlog's file writer ("Failed writing to file P:
// No space left on device"): the system's text after the last ": ".
std::string failure_reason(const std::string& error) {
    const auto colon = error.rfind(": ");
    return colon == std::string::npos ? error : error.substr(colon + 2);
}

}  // namespace

fs::path default_log_file() {
#ifdef _WIN32
    fs::path base = env("LOCALAPPDATA");
    if (base.empty()) {
        throw LogFileError("Cannot place the log file: LOCALAPPDATA is not set");
    }
#else
    const auto state_home = state::xdg_state_home();
    if (!state_home) {
        throw LogFileError("Cannot place the log file: no home folder");
    }
    const fs::path& base = *state_home;
#endif
    return base / APP_FOLDER / FILE_NAME;
}

LogFileSink::LogFileSink(const fs::path& path, std::size_t max_bytes, std::size_t files,
                         status::StatusBoard& board)
    : path_(path), note_(board.note(LOG_FILE_NOTE_KEY)) {
    if (files == 0 || max_bytes == 0) {
        throw LogFileError("Cannot open the log file " + path.string() +
                           ": size and count must be positive");
    }
    make_folders(path.parent_path());
    try {
        // spdlog counts the older files only.
        file_ = std::make_unique<spdlog::sinks::rotating_file_sink_st>(path.string(), max_bytes,
                                                                       files - 1);
    } catch (const spdlog::spdlog_ex& e) {
        throw LogFileError("Cannot open the log file " + path.string() + ": " + e.what());
    }
    file_->set_formatter(std::make_unique<LineFormatter>());
}

bool LogFileSink::failing() const {
    std::lock_guard lock(mutex_);
    return failing_;
}

template <typename Write>
bool LogFileSink::attempt(Write&& write) {
    try {
        write();
        if (failing_) {
            // Only a line that reached the file shows that it is written again:
            // a failed flush drops what was buffered, so a later flush of
            // nothing succeeds.
            file_->flush();
            failing_ = false;
            return true;
        }
    } catch (const spdlog::spdlog_ex& e) {
        if (!failing_) {
            failing_ = true;
            failure_ = failure_reason(e.what());
            return true;
        }
    }
    return false;
}

void LogFileSink::log(const spdlog::details::log_msg& msg) {
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        last_logger_.assign(msg.logger_name.data(), msg.logger_name.size());
        changed = attempt([&] { file_->log(msg); });
    }
    if (changed) {
        announce_change();
    }
}

void LogFileSink::flush() {
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        if (failing_) {
            return;  // each line is flushed as it is written until one gets through
        }
        changed = attempt([&] { file_->flush(); });
    }
    if (changed) {
        announce_change();
    }
}

void LogFileSink::announce_change() {
    // The announcement is logged through loggers that write to this sink too;
    // a change that they cause is announced by the loop below, not by them.
    if (announcer_.load() == std::this_thread::get_id()) {
        return;
    }
    std::lock_guard guard(announce_mutex_);
    announcer_ = std::this_thread::get_id();
    struct Done {
        std::atomic<std::thread::id>& announcer;
        ~Done() { announcer = std::thread::id(); }
    } done{announcer_};
    for (;;) {
        bool failing = false;
        std::string failure;
        std::string logger_name;
        {
            std::lock_guard lock(mutex_);
            failing = failing_;
            failure = failure_;
            logger_name = last_logger_;
        }
        if (failing == announced_) {
            return;
        }
        announced_ = failing;
        note_.set(failing ? "Log file not written: " + failure : std::string());
        const std::string line =
            failing ? "Cannot write the log file " + path_.string() + ": " + failure +
                          ". It misses the lines from now until it can be written again."
                    : "The log file " + path_.string() + " is written again.";
        const auto level = failing ? spdlog::level::warn : spdlog::level::info;
        if (const auto logger = spdlog::get(logger_name)) {
            logger->log(level, line);
        } else {
            const spdlog::details::log_msg record(spdlog::string_view_t("log_file"), level, line);
            spdlog::memory_buf_t text;
            LineFormatter().format(record, text);
            std::fwrite(text.data(), 1, text.size(), stderr);
        }
    }
}

std::shared_ptr<LogFileSink> open_log_file(const fs::path& path) {
    auto sink = std::make_shared<LogFileSink>(path);
    add_shared_sink(sink);
    return sink;
}

}  // namespace orvane::log
