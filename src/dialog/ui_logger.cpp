#include "orvane/ui_logger.h"

#include <deque>
#include <mutex>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QThread>

#include "orvane/logging.h"
#include "orvane/qt_app.h"

namespace orvane::ui {
namespace {

// Lines handed over per event-loop turn are bounded by time, not count, so a
// turn stays short whatever each line costs the receiver.
constexpr qint64 DELIVERY_BUDGET_MS = 10;
constexpr std::size_t DELIVERY_CHUNK = 64;

// The lines of every handler that wait for the application's thread, in the
// order they were logged.
class DeliveryQueue {
public:
    static DeliveryQueue& instance() {
        static DeliveryQueue queue;
        return queue;
    }

    // Returns false when nothing is waiting (the caller may then emit at once).
    bool has_pending() {
        std::lock_guard lock(mutex_);
        return !lines_.empty();
    }

    void push(std::weak_ptr<SignalLogHandler> handler, QString line) {
        std::lock_guard lock(mutex_);
        lines_.push_back({std::move(handler), std::move(line)});
        if (!posted_) {
            posted_ = post();
        }
    }

    // On the application's thread: hands over every waiting line now, so a
    // line logged there next is shown at once and after them.
    void deliver_all() { deliver(false); }

private:
    struct Entry {
        std::weak_ptr<SignalLogHandler> handler;
        QString line;
    };

    // Called with mutex_ held.
    bool post() {
        QCoreApplication* app = QCoreApplication::instance();
        if (app == nullptr) {
            return false;
        }
        QMetaObject::invokeMethod(app, [this] { deliver(true); }, Qt::QueuedConnection);
        return true;
    }

    // A bounded delivery ends its turn after DELIVERY_BUDGET_MS and posts the rest.
    void deliver(bool bounded) {
        QElapsedTimer clock;
        clock.start();
        std::vector<Entry> chunk;
        chunk.reserve(DELIVERY_CHUNK);
        for (;;) {
            chunk.clear();
            {
                std::lock_guard lock(mutex_);
                if (lines_.empty()) {
                    // A posted delivery still to come finds nothing and ends.
                    posted_ = posted_ && !bounded;
                    return;
                }
                if (bounded && clock.elapsed() >= DELIVERY_BUDGET_MS) {
                    // The rest follows in a later turn, after timers and input.
                    posted_ = post();
                    return;
                }
                while (!lines_.empty() && chunk.size() < DELIVERY_CHUNK) {
                    chunk.push_back(std::move(lines_.front()));
                    lines_.pop_front();
                }
            }
            for (const auto& entry : chunk) {
                if (auto handler = entry.handler.lock()) {
                    emit handler->signaller()->signal(entry.line);
                }
            }
        }
    }

    std::mutex mutex_;
    std::deque<Entry> lines_;
    bool posted_ = false;
};

}  // namespace

SignalLogHandler::SignalLogHandler(const LogSlot& slot)
    : signaller_(std::make_unique<SignalWrapper>()) {
    if (slot) {
        signaller_->moveToThread(slot.receiver->thread());
        QObject::connect(signaller_.get(), &SignalWrapper::signal, slot.receiver.data(), slot.fn,
                         Qt::AutoConnection);
    }
}

SignalLogHandler::~SignalLogHandler() {
    if (QCoreApplication::instance() != nullptr && signaller_->thread() != QThread::currentThread()) {
        signaller_.release()->deleteLater();
    }
}

void SignalLogHandler::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::size_t size = buf.size();
    if (size > 0 && buf[size - 1] == '\n') {
        --size;
    }
    QString line = QString::fromUtf8(buf.data(), static_cast<int>(size));

    auto& queue = DeliveryQueue::instance();
    if (QThread::currentThread() == signaller_->thread()) {
        // The lines queued before it go first.
        if (queue.has_pending()) {
            queue.deliver_all();
        }
        emit signaller_->signal(line);
        return;
    }
    queue.push(weak_from_this(), std::move(line));
}

void install_log_sink_factory() {
    orvane::log::set_sink_factory([]() -> spdlog::sink_ptr {
        QtApp* app = QtApp::instance();
        if (app == nullptr) {
            return nullptr;
        }
        const LogSlot slot = app->log_slot();
        if (!slot) {
            return nullptr;
        }
        return std::make_shared<SignalLogHandler>(slot);
    });
}

void remove_log_sink_factory() {
    orvane::log::set_sink_factory({});
}

}  // namespace orvane::ui
