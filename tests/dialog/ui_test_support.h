#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QString>

#include "orvane/job_registry.h"

class QPlainTextEdit;

namespace orvane::test {

// A temporary resource directory: the shipped images and a layout of the
// test's own. Removed when destroyed.
class ResourceDir {
public:
    explicit ResourceDir(const std::string& layout_yaml);
    ~ResourceDir();
    ResourceDir(const ResourceDir&) = delete;
    ResourceDir& operator=(const ResourceDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A fresh directory under the system's temporary directory.
std::filesystem::path make_temp_dir(const std::string& stem);

// Registers `fn` under a module name used nowhere else and returns its
// fn-path ("module.run").
std::string register_job(JobFunction fn, std::function<void()> start = {});

// Processes events until `done` holds or `timeout` passes; returns `done()`.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The pane's lines (text blocks), top to bottom.
std::vector<QString> pane_lines(const QPlainTextEdit& pane);

}  // namespace orvane::test
