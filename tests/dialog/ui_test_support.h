#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QString>

#include "orvane/job_registry.h"
#include "temp_dir.h"

class QPlainTextEdit;

namespace orvane::test {

// A temporary resource directory: the shipped images and a layout of the
// test's own. Removed when destroyed.
class ResourceDir {
public:
    explicit ResourceDir(const std::string& layout_yaml);

    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_{"orvane-ui"};
};

// Registers `fn` under a module name used nowhere else and returns its
// fn-path ("module.run").
std::string register_job(JobFunction fn, std::function<void()> start = {});

// Processes events until `done` holds or `timeout` passes; returns `done()`.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The pane's lines (text blocks), top to bottom.
std::vector<QString> pane_lines(const QPlainTextEdit& pane);

}  // namespace orvane::test
