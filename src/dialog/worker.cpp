/*
 * Runs a given function on its own thread and catches what it throws: an exit request goes to the
 * application's event loop, an interruption ends the run quietly.
 */
#include "orvane/worker.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "orvane/errors.h"
#include "orvane/job_call.h"

namespace orvane::ui {

Worker::Worker(std::function<void()> run_fn, QObject* parent)
    : QThread(parent), run_fn(std::move(run_fn)) {}

void Worker::run() {
    try {
        run_fn();
    } catch (const ExitRequest& request) {
        // Copied, since the queued call may run after the exception is gone.
        const int status = request.status;
        // The loop belongs to the interface thread: ask it there.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [status] { QCoreApplication::exit(status); },
            Qt::QueuedConnection);
    } catch (const Interrupted&) {
    } catch (...) {
        report_unknown_failure();
    }
}

}  // namespace orvane::ui
