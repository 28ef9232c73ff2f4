/*
 * Gives the dialog tests what a window needs around it: a resource folder, registered jobs, a
 * settings file and a keyring in memory. Much of it acts from the Qt event loop, namely the timer
 * that answers a question box and the replies of the fake store, so nothing of that happens until
 * wait_until or a box's own loop processes events. The fake keyring is shared between a test and
 * the stores made from it, which lets the test fill it or switch it off while a window is using
 * it.
 */
#include "ui_test_support.h"

#include <atomic>
#include <utility>

#include <fstream>
#include <iterator>

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QThread>
#include <QTimer>

namespace orvane::test {

ResourceDir::ResourceDir(const std::string& layout_yaml) {
    const std::filesystem::path resources = std::filesystem::path(ORVANE_SOURCE_DIR) / "resources";
    const std::filesystem::path& dir = dir_.path();
    // copy_file creates no folders, so img has to exist before the icons are copied.
    std::filesystem::create_directories(dir / "img");
    std::filesystem::copy_file(resources / "img" / "icon.png", dir / "img" / "icon.png");
    std::filesystem::copy_file(resources / "img" / "logo.png", dir / "img" / "logo.png");
    dir_.write("ui-layout.yaml", layout_yaml);
}

std::string register_job(JobFunction fn, std::function<void()> start) {
    // The number is atomic, so calls from several threads still get different modules; the first
    // path is "test_jobs_0.run". Nothing here removes the module again, so what the functions
    // capture must live as long as they can be called.
    static std::atomic<int> next{0};
    const std::string module = "test_jobs_" + std::to_string(next++);
    JobRegistry::Module entry;
    entry.start = std::move(start);
    entry.functions["run"] = std::move(fn);
    JobRegistry::instance().add_module(module, std::move(entry));
    return module + ".run";
}

// Call it on the interface thread. The condition is tested before the clock, so one that already
// holds returns true without processing events.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeout.count()) {
            return false;
        }
        // Handles pending events for up to 20 ms and returns sooner when there are none; the short
        // sleep then keeps the loop from spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

std::vector<QString> pane_lines(const QPlainTextEdit& pane) {
    std::vector<QString> lines;
    // An empty document still has one block, which would otherwise be reported as a blank line.
    if (pane.document()->isEmpty()) {
        return lines;
    }
    for (QTextBlock block = pane.document()->begin(); block.isValid(); block = block.next()) {
        lines.push_back(block.text());
    }
    return lines;
}

int visible_lines(const QPlainTextEdit& pane) {
    int count = 0;
    const int view_height = pane.viewport()->height();
    for (QTextBlock block = pane.document()->begin(); block.isValid(); block = block.next()) {
        const QRect line = pane.cursorRect(QTextCursor(block));
        if (line.top() >= 0 && line.bottom() < view_height) {
            ++count;
        }
    }
    return count;
}

std::string shipped_layout(const std::string& fn_path) {
    std::ifstream in(std::filesystem::path(ORVANE_SOURCE_DIR) / "resources" / "ui-layout.yaml");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The line break is part of the search, so a longer job name does not match. A file that
    // cannot be read leaves the text empty and ends in the exception too.
    const std::string job_line = "fn-path: orvane-job-agent.main\n";
    const auto at = text.find(job_line);
    if (at == std::string::npos) {
        throw std::runtime_error("the shipped layout no longer names orvane-job-agent.main");
    }
    return text.replace(at, job_line.size(), "fn-path: " + fn_path + "\n");
}

// Call this before the code that opens the box, because a modal box blocks its caller; the timer
// then fires inside the box's own event loop.
std::shared_ptr<bool> answer_next_question(QMessageBox::StandardButton button,
                                           std::function<void(const QMessageBox&)> look) {
    auto answered = std::make_shared<bool>(false);
    auto* timer = new QTimer(QCoreApplication::instance());
    auto polls = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, button, look, answered, polls] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) {
            // The count grows just while no visible message box is active: 1000 polls of 10 ms
            // make up the 10 seconds.
            if (++*polls > 1000) {
                timer->stop();
                timer->deleteLater();
            }
            return;
        }
        if (look) {
            look(*box);
        }
        *answered = true;
        // The timer is stopped before the click, since the click lets the blocked caller go on and
        // perhaps open another box. The box must offer `button`, as the lookup gives null
        // otherwise.
        timer->stop();
        timer->deleteLater();
        box->button(button)->click();
    });
    timer->start(10);
    return answered;
}

namespace {

using remember::SecretResult;

class FakeStore final : public remember::SecretStore {
public:
    explicit FakeStore(std::shared_ptr<FakeKeyring> keyring) : keyring_(std::move(keyring)) {}
    // Queued replies hold their own reference to this flag, so they can still read it after the
    // store is gone.
    ~FakeStore() override { *alive_ = false; }

    void read(const QString& key, Callback done) override {
        // The lookup runs when the request is carried out, so a write queued earlier is already
        // visible to it.
        auto reply = [keyring = keyring_, key] {
            if (const auto it = keyring->entries.find(key); it != keyring->entries.end()) {
                return SecretResult{SecretResult::Status::ok, it->second, {}};
            }
            return SecretResult{SecretResult::Status::not_found, {}, {}};
        };
        if (keyring_->hold_reads) {
            // The held read is kept in the keyring and not in the store, so it may outlast the
            // store; its callback is then dropped.
            keyring_->held.push_back([keyring = keyring_, alive = alive_, reply, done = std::move(done)] {
                answer(keyring, alive, done, reply);
            });
            return;
        }
        answer(keyring_, alive_, std::move(done), reply);
    }
    void write(const QString& key, const QString& value, Callback done) override {
        answer(keyring_, alive_, std::move(done), [keyring = keyring_, key, value] {
            keyring->entries[key] = value;
            return SecretResult{SecretResult::Status::ok, {}, {}};
        });
    }
    void remove(const QString& key, Callback done) override {
        answer(keyring_, alive_, std::move(done), [keyring = keyring_, key] {
            const bool found = keyring->entries.erase(key) > 0;
            return SecretResult{found ? SecretResult::Status::ok : SecretResult::Status::not_found, {}, {}};
        });
    }

private:
    // Carried out from the event loop, and answered only while the store lives.
    static void answer(std::shared_ptr<FakeKeyring> keyring, std::shared_ptr<bool> alive, Callback done,
                       std::function<SecretResult()> carry_out) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [keyring, alive, done = std::move(done), carry_out = std::move(carry_out)] {
                // Availability is looked at now, not when the request was made. A write still
                // lands after its store has been destroyed; just the callback is skipped.
                const SecretResult result =
                    keyring->available
                        ? carry_out()
                        : SecretResult{SecretResult::Status::failed, {}, QStringLiteral("no keyring here"),
                                       SecretResult::Failure::no_service};
                if (*alive) {
                    done(result);
                }
            },
            Qt::QueuedConnection);
    }

    std::shared_ptr<FakeKeyring> keyring_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

void FakeKeyring::release_reads() {
    hold_reads = false;
    // The list is emptied before the reads run. They only queue their answers, which arrive in the
    // order asked once events are processed.
    for (auto& read : std::exchange(held, {})) {
        read();
    }
}

std::unique_ptr<remember::SecretStore> make_fake_store(std::shared_ptr<FakeKeyring> keyring) {
    return std::make_unique<FakeStore>(std::move(keyring));
}

QString TestStorage::settings_file() const {
    return QFile::decodeName((dir.path() / "settings.ini").c_str());
}

ui::RememberStorage TestStorage::storage() const {
    // The stores made by this factory share one keyring, so a second window on the same storage
    // finds what the first one saved.
    return {settings_file(), [keyring = keyring] { return make_fake_store(keyring); }};
}

}  // namespace orvane::test
