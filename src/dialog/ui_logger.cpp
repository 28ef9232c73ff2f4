#include "orvane/ui_logger.h"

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

    // Behind queued lines, a line of the receiver's own thread waits its turn too.
    if (QThread::currentThread() == signaller_->thread() && pending_.empty()) {
        emit signaller_->signal(line);
        return;
    }
    pending_.push_back(std::move(line));
    if (!delivery_posted_) {
        delivery_posted_ = true;
        post_delivery();
    }
}

void SignalLogHandler::post_delivery() {
    QMetaObject::invokeMethod(
        signaller_.get(),
        [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->deliver_pending();
            }
        },
        Qt::QueuedConnection);
}

void SignalLogHandler::deliver_pending() {
    QElapsedTimer clock;
    clock.start();
    std::vector<QString> chunk;
    chunk.reserve(DELIVERY_CHUNK);
    for (;;) {
        chunk.clear();
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty()) {
                delivery_posted_ = false;
                return;
            }
            if (clock.elapsed() >= DELIVERY_BUDGET_MS) {
                // The rest follows in a later turn, after timers and input.
                post_delivery();
                return;
            }
            while (!pending_.empty() && chunk.size() < DELIVERY_CHUNK) {
                chunk.push_back(std::move(pending_.front()));
                pending_.pop_front();
            }
        }
        for (const auto& line : chunk) {
            emit signaller_->signal(line);
        }
    }
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
    return orvane::log::get_logger(name);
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
