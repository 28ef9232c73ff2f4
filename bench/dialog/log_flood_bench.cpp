// Log flood: a job logs LINES lines as fast as it can while the dialog is
// shown; every line must reach the pane, in order. Prints lines per second and
// the worst gap of a 5 ms heartbeat timer on the interface thread, beside a
// baseline that appends the same lines straight to a plain QPlainTextEdit.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTimer>

#include "orvane/job_registry.h"
#include "orvane/logging.h"
#include "orvane/orvane_ui.h"
#include "orvane/qt_app.h"
#include "orvane/ui_logger.h"

namespace {

// Times the same batch of lines on two routes into a text pane. One appends them in a loop on the
// interface thread; the other registers a job, writes a small layout naming it, clicks Start in
// the dialog and runs the event loop until the pane is full and the worker has ended. Both take
// their text from one message function, which also gives the expected text when the dialog's pane
// is read back.
constexpr int LINES = 100000;

std::string message(int i) {
    return "flood line " + std::to_string(i) + " of the job, with some text to make it realistic";
}

// The heartbeat's worst gap while `busy` runs the event loop.
class Heartbeat {
public:
    Heartbeat() {
        // A gap is counted when the timeout that ends it fires: timeouts at 5, 10 and 52 ms give a
        // worst gap of 42 ms.
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.nsecsElapsed();
            worst_ = std::max(worst_, now - last_);
            last_ = now;
        });
    }
    void start() {
        clock_.start();
        // The clock restarts at zero, so the first gap runs from start() itself.
        last_ = 0;
        worst_ = 0;
        timer_.start(5);
    }
    double worst_ms() const { return worst_ / 1e6; }
    void stop() { timer_.stop(); }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 worst_ = 0;
};

struct Figures {
    double seconds;
    double worst_stall_ms;
    bool all_in_order;
};

Figures baseline() {
    QPlainTextEdit pane;
    pane.resize(700, 200);
    pane.show();
    QCoreApplication::processEvents();
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < LINES; ++i) {
        pane.appendPlainText(QString::fromStdString("2024-01-01 00:00:00,000 | INFO    | " + message(i)));
    }
    // Still inside the timed span, so events the appends left queued count too.
    QCoreApplication::processEvents();
    const double seconds = clock.nsecsElapsed() / 1e9;
    // Appending on the interface thread blocks it for the whole run.
    return {seconds, seconds * 1000.0, pane.document()->blockCount() == LINES};
}

Figures dialog_run(const std::filesystem::path& resources) {
    orvane::ui::OrvaneUI ui(resources);
    ui.show();
    QCoreApplication::processEvents();

    Heartbeat heartbeat;
    QElapsedTimer clock;
    heartbeat.start();
    clock.start();
    ui.start_btn->click();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // With >= a surplus line still ends the wait; the exact count after the loop then turns it
        // into a failure.
        if (ui.log_text_box->document()->blockCount() >= LINES && ui.live_workers() == 0) {
            QCoreApplication::exit(0);
        }
    });
    poll.start(1);
    // After five minutes the loop ends with status 1, which makes in_order false.
    QTimer::singleShot(300000, [] { QCoreApplication::exit(1); });
    const int status = QCoreApplication::exec();
    const double seconds = clock.nsecsElapsed() / 1e9;
    heartbeat.stop();

    bool in_order = status == 0 && ui.log_text_box->document()->blockCount() == LINES;
    int i = 0;
    for (QTextBlock block = ui.log_text_box->document()->begin(); in_order && block.isValid();
         block = block.next(), ++i) {
        // Only the end of block i is compared, since the logger puts its own prefix before the
        // message.
        in_order = block.text().endsWith(QString::fromStdString(" | " + message(i)));
    }
    return {seconds, heartbeat.worst_ms(), in_order};
}

}  // namespace

int main(int argc, char** argv) {
    // Must precede QtApp, because Qt picks its platform plugin when the application is built; the
    // 0 keeps a value already set in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    orvane::ui::QtApp app(argc, argv);

    orvane::JobRegistry::Module flood;
    flood.functions["run"] = [](const orvane::ParameterSet&, std::stop_token) {
        auto logger = orvane::log::get_logger("flood");
        for (int i = 0; i < LINES; ++i) {
            logger->info(message(i));
        }
        return 0;
    };
    orvane::JobRegistry::instance().add_module("flood", std::move(flood));

    char dir_template[] = "/tmp/orvane-flood-XXXXXX";
    const std::filesystem::path resources = mkdtemp(dir_template);
    // The temporary stream closes at the end of this statement, so the layout is written out
    // before the dialog reads it.
    std::ofstream(resources / "ui-layout.yaml")
        << "title: flood\nfn-path: flood.run\nlayout:\n  - {type: log}\n  - {type: start-quit-buttons}\n";

    const Figures base = baseline();
    const Figures ours = dialog_run(resources);
    std::filesystem::remove_all(resources);

    std::printf("log flood: %d lines\n", LINES);
    std::printf("  baseline (plain QPlainTextEdit, appended on the UI thread): %.0f lines/s, UI blocked %.0f ms\n",
                LINES / base.seconds, base.worst_stall_ms);
    std::printf("  dialog (job on a worker, through the log sink):            %.0f lines/s, worst UI stall %.1f ms\n",
                LINES / ours.seconds, ours.worst_stall_ms);
    std::printf("  every line arrived in order: %s\n", ours.all_in_order ? "yes" : "NO");
    // Both runs have LINES lines, so the inverse ratio of times is the ratio of rates: 2 s against
    // 4 s gives 0.50.
    std::printf("  ratio lines/s dialog/baseline: %.2f\n", base.seconds / ours.seconds);
    std::printf("  worst stall / 100 ms goal: %.2f\n", ours.worst_stall_ms / 100.0);
    return ours.all_in_order ? 0 : 1;
}
