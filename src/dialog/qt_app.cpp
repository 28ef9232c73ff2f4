/*
 * Keeps the log sink factory installed for the application's lifetime and guards the log slot with
 * a mutex.
 */
#include "orvane/qt_app.h"

namespace orvane::ui {

QtApp::QtApp(int& argc, char** argv) : QApplication(argc, argv) {
    install_log_sink_factory();
}

QtApp::~QtApp() {
    remove_log_sink_factory();
}

// Null when no application exists or it is of another class.
QtApp* QtApp::instance() {
    return qobject_cast<QtApp*>(QCoreApplication::instance());
}

LogSlot QtApp::log_slot() const {
    std::lock_guard lock(mutex_);
    return log_slot_;
}

void QtApp::set_log_slot(LogSlot slot) {
    std::lock_guard lock(mutex_);
    log_slot_ = std::move(slot);
}

}  // namespace orvane::ui
