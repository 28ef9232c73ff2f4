#pragma once

#include <mutex>

#include <QApplication>

#include "orvane/ui_logger.h"

namespace orvane::ui {

// The program's application object. Its log_slot is where loggers created
// from now on deliver their lines; it is empty until a log pane registers
// itself. Creating it installs the dialog's sink factory for get_logger.
class QtApp : public QApplication {
    Q_OBJECT
public:
    QtApp(int& argc, char** argv);
    ~QtApp() override;

    // The running QtApp, or nullptr. Callable from any thread.
    static QtApp* instance();

    // Both callable from any thread.
    LogSlot log_slot() const;
    void set_log_slot(LogSlot slot);

private:
    mutable std::mutex mutex_;
    LogSlot log_slot_;
};

}  // namespace orvane::ui
