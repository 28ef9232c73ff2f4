#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QMessageBox>
#include <QString>

#include "orvane/job_registry.h"
#include "orvane/orvane_ui.h"
#include "orvane/secret_store.h"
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

// How many of the pane's lines are in its view from top to bottom; each of
// its blocks must be one short line.
int visible_lines(const QPlainTextEdit& pane);

// The shipped layout (resources/ui-layout.yaml) with its job replaced by `fn_path`.
std::string shipped_layout(const std::string& fn_path);

// Answers the next modal question box, once the event loop shows it, with
// `button`, after `look` has seen it. Gives up after 10 seconds. True in
// `*answered` once it has answered.
std::shared_ptr<bool> answer_next_question(QMessageBox::StandardButton button,
                                           std::function<void(const QMessageBox&)> look = {});

// A keyring in memory, shared by the stores made from it: answers from the
// event loop, fails every request as a missing keyring does while not
// `available`, and keeps reads back while `hold_reads`.
struct FakeKeyring {
    std::map<QString, QString> entries;
    bool available = true;
    bool hold_reads = false;
    std::vector<std::function<void()>> held;

    void release_reads();
};

std::unique_ptr<remember::SecretStore> make_fake_store(std::shared_ptr<FakeKeyring> keyring);

// A settings file in a temporary folder and a fake keyring: where a dialog
// whose layout remembers keeps its values in a test.
struct TestStorage {
    TempDir dir{"orvane-settings"};
    std::shared_ptr<FakeKeyring> keyring = std::make_shared<FakeKeyring>();

    QString settings_file() const;
    ui::RememberStorage storage() const;
};

}  // namespace orvane::test
