#include "orvane/log_file.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <spdlog/common.h>

#include "orvane/logging.h"

namespace fs = std::filesystem;

namespace orvane::log {
namespace {

constexpr const char* APP_FOLDER = "orvane-accelerator";
constexpr const char* FILE_NAME = "orvane-accelerator.log";

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

#ifndef _WIN32
fs::path home_folder() {
    if (std::string home = env("HOME"); !home.empty()) {
        return home;
    }
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return {};
}
#endif

std::mutex open_files_mutex;
std::vector<std::weak_ptr<LogFileSink>> open_files;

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

}  // namespace

fs::path default_log_file() {
#ifdef _WIN32
    fs::path base = env("LOCALAPPDATA");
    if (base.empty()) {
        throw LogFileError("Cannot place the log file: LOCALAPPDATA is not set");
    }
#else
    fs::path base = env("XDG_STATE_HOME");
    if (!base.is_absolute()) {
        const fs::path home = home_folder();
        if (home.empty()) {
            throw LogFileError("Cannot place the log file: no home folder");
        }
        base = home / ".local" / "state";
    }
#endif
    return base / APP_FOLDER / FILE_NAME;
}

LogFileSink::LogFileSink(const fs::path& path, std::size_t max_bytes, std::size_t files)
    : path_(path) {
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

void LogFileSink::add_secret(std::string_view secret) {
    std::lock_guard lock(mutex_);
    masker_.add(secret);
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    if (masker_.empty()) {
        file_->log(msg);
        return;
    }
    const std::string masked = masker_.apply(std::string_view(msg.payload.data(), msg.payload.size()));
    spdlog::details::log_msg copy = msg;
    copy.payload = spdlog::string_view_t(masked.data(), masked.size());
    file_->log(copy);
}

void LogFileSink::flush_() {
    file_->flush();
}

std::shared_ptr<LogFileSink> open_log_file(const fs::path& path) {
    auto sink = std::make_shared<LogFileSink>(path);
    {
        std::lock_guard lock(open_files_mutex);
        std::erase_if(open_files, [](const auto& file) { return file.expired(); });
        open_files.push_back(sink);
    }
    add_shared_sink(sink);
    return sink;
}

void mask_in_log_files(std::string_view secret) {
    std::lock_guard lock(open_files_mutex);
    for (const auto& file : open_files) {
        if (const auto sink = file.lock()) {
            sink->add_secret(secret);
        }
    }
}

}  // namespace orvane::log
