#include "ui_test_support.h"

#include <atomic>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QThread>

namespace orvane::test {

ResourceDir::ResourceDir(const std::string& layout_yaml) {
    const std::filesystem::path resources = std::filesystem::path(ORVANE_SOURCE_DIR) / "resources";
    const std::filesystem::path& dir = dir_.path();
    std::filesystem::create_directories(dir / "img");
    std::filesystem::copy_file(resources / "img" / "icon.png", dir / "img" / "icon.png");
    std::filesystem::copy_file(resources / "img" / "logo.png", dir / "img" / "logo.png");
    dir_.write("ui-layout.yaml", layout_yaml);
}

std::string register_job(JobFunction fn, std::function<void()> start) {
    static std::atomic<int> next{0};
    const std::string module = "test_jobs_" + std::to_string(next++);
    JobRegistry::Module entry;
    entry.start = std::move(start);
    entry.functions["run"] = std::move(fn);
    JobRegistry::instance().add_module(module, std::move(entry));
    return module + ".run";
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeout.count()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

std::vector<QString> pane_lines(const QPlainTextEdit& pane) {
    std::vector<QString> lines;
    if (pane.document()->isEmpty()) {
        return lines;
    }
    for (QTextBlock block = pane.document()->begin(); block.isValid(); block = block.next()) {
        lines.push_back(block.text());
    }
    return lines;
}

}  // namespace orvane::test
