/*
 * Stands in for the keyring, the log and the event loop's timing in the tests of remembered
 * values. The fake store queues its work on the application's event loop, so a request returns
 * before its callback runs and a test has to keep the loop turning, which wait_until() does. The
 * entries and switches live in a state shared with the test, which can therefore change or inspect
 * them while requests are pending. Log lines go the same way: the sink appends to a list that the
 * test reads.
 */
#include "remember_test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QMetaObject>
#include <QThread>

#include <mutex>

#include <spdlog/sinks/base_sink.h>

namespace orvane::test {

using remember::SecretResult;

// Queued requests hold their own reference to this flag, so they can still read it after the store
// is gone and then drop the callback.
FakeSecretStore::~FakeSecretStore() {
    *alive_ = false;
}

// A queued call runs later even when made from the same thread. It needs an application object to
// exist.
void FakeSecretStore::answer(std::function<void()> fn) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

void FakeSecretStore::read(const QString& key, Callback done) {
    // The state is looked at when the reply runs, not when read() is called, so a change made in
    // between shows in the result.
    auto reply = [state = state_, alive = alive_, key, done = std::move(done)] {
        SecretResult result;
        if (!state->available) {
            result.error = QStringLiteral("no keyring");
            result.failure = state->failure;
        } else if (const auto it = state->entries.find(key); it != state->entries.end()) {
            result.status = SecretResult::Status::ok;
            result.value = it->second;
        } else {
            result.status = SecretResult::Status::not_found;
        }
        if (*alive) {
            done(result);
        }
    };
    if (state_->hold_reads) {
        // Releasing a held read only queues its reply, so even then the callback does not run
        // inside release_reads().
        state_->held.push_back([reply] { answer(reply); });
    } else {
        answer(std::move(reply));
    }
}

void FakeSecretStore::write(const QString& key, const QString& value, Callback done) {
    answer([state = state_, alive = alive_, key, value, done = std::move(done)] {
        SecretResult result;
        if (!state->available) {
            result.error = QStringLiteral("no keyring");
            result.failure = state->failure;
        } else {
            // The value is stored even if the store has been destroyed meanwhile; only the
            // callback is dropped. Refused writes are not counted.
            state->entries[key] = value;
            ++state->writes;
            result.status = SecretResult::Status::ok;
        }
        if (*alive) {
            done(result);
        }
    });
}

void FakeSecretStore::remove(const QString& key, Callback done) {
    answer([state = state_, alive = alive_, key, done = std::move(done)] {
        SecretResult result;
        if (!state->available) {
            result.error = QStringLiteral("no keyring");
            result.failure = state->failure;
        } else {
            result.status = state->entries.erase(key) > 0 ? SecretResult::Status::ok
                                                          : SecretResult::Status::not_found;
        }
        if (*alive) {
            done(result);
        }
    });
}

void FakeSecretStore::release_reads(State& state) {
    state.hold_reads = false;
    // The list is moved out first, so the loop runs over a local copy that nothing else can
    // change.
    auto held = std::move(state.held);
    state.held.clear();
    for (auto& fn : held) {
        fn();
    }
}

namespace {

// "level | message", with spdlog's level names ("warning", "info").
class CollectingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit CollectingSink(std::shared_ptr<std::vector<std::string>> lines)
        : lines_(std::move(lines)) {}

protected:
    // base_sink calls this with its mutex held. The text views carry a length and need no closing
    // null, so both are copied by size.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const auto level = spdlog::level::to_string_view(msg.level);
        lines_->push_back(std::string(level.data(), level.size()) + " | " +
                          std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::shared_ptr<std::vector<std::string>> lines_;
};

}  // namespace

CollectedLog::CollectedLog() {
    auto sink = std::make_shared<CollectingSink>(lines);
    logger = std::make_shared<spdlog::logger>("remember_test", sink);
    // A new logger starts at info, which would drop debug lines.
    logger->set_level(spdlog::level::debug);
}

int CollectedLog::count(const std::string& level) const {
    int n = 0;
    for (const auto& line : *lines) {
        // The separator is part of the match, so "warn" does not count a line that starts with
        // "warning | ".
        n += line.rfind(level + " | ", 0) == 0 ? 1 : 0;
    }
    return n;
}

std::string CollectedLog::all() const {
    std::string text;
    for (const auto& line : *lines) {
        text += line + "\n";
    }
    return text;
}

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    // The condition is tested before the deadline, so it is checked once even with a timeout of 0,
    // and again after the last round of events.
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        // processEvents() returns at once when nothing is pending; the short sleep keeps the loop
        // from using a whole core.
        QThread::msleep(1);
    }
    return true;
}

std::string file_text(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll().toStdString();
}

}  // namespace orvane::test
