#pragma once

#include <functional>

#include <QThread>

namespace orvane::ui {

// Runs one function on its own thread, without an event loop of its own.
// An orvane::ExitRequest escaping the function ends the application's event
// loop with its status once the thread has finished; an orvane::Interrupted
// escaping it is a normal end.
class Worker : public QThread {
    Q_OBJECT
public:
    explicit Worker(std::function<void()> run_fn, QObject* parent = nullptr);

    std::function<void()> run_fn;

signals:
    // run_fn may emit it, from the worker thread, for the input at `index`
    // of the dialog's fn_inputs whose value could not be converted.
    void input_rejected(int index);

protected:
    void run() override;
};

}  // namespace orvane::ui
