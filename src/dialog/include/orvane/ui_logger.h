#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

// The bridge from named loggers to the dialog's log pane.
namespace orvane::ui {

// Where new loggers deliver their lines: a callable taking one formatted line
// and the object whose thread it must run on (its lifetime ends the delivery).
struct LogSlot {
    QPointer<QObject> receiver;
    std::function<void(const QString&)> fn;

    explicit operator bool() const { return !receiver.isNull() && static_cast<bool>(fn); }
};

class SignalWrapper : public QObject {
    Q_OBJECT
public:
    SignalWrapper() : QObject(nullptr) {}

signals:
    void signal(const QString& text);
};

// A sink that emits every formatted line (line break removed) through its
// signaller's signal, connected once, at construction, to a LogSlot with
// Qt::AutoConnection. Lines from other threads go into one queue shared by all
// handlers, so lines of different loggers keep the order in which they were
// logged, and are handed over on the application's thread, a batch bounded in
// time per event-loop turn, so a flood cannot freeze the interface. A line
// logged on the receiver's thread is delivered at once, after the lines still
// queued.
// Create it with std::make_shared: queued delivery holds it by weak pointer.
class SignalLogHandler final : public spdlog::sinks::base_sink<std::mutex>,
                               public std::enable_shared_from_this<SignalLogHandler> {
public:
    explicit SignalLogHandler(const LogSlot& slot);
    ~SignalLogHandler() override;
    SignalLogHandler(const SignalLogHandler&) = delete;
    SignalLogHandler& operator=(const SignalLogHandler&) = delete;

    SignalWrapper* signaller() const { return signaller_.get(); }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    std::unique_ptr<SignalWrapper> signaller_;
};

// Makes orvane::log::get_logger build a SignalLogHandler for QtApp's current log_slot, or
// fall back to standard error while there is none. QtApp installs it.
void install_log_sink_factory();
void remove_log_sink_factory();

}  // namespace orvane::ui
