// The drop path through the dialog: the agent runs as the dialog's job and
// every notification for another machine ends as an INFO line in the log
// pane. Times how fast notifications pass, from the first frame pushed until
// the line of a last, different notification is in the pane (lines reach the
// pane in order), against the Python websockets client that only parses the
// same frames from the same kind of server (goal: at least 2x).
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QThread>
#include <QTimer>

#include "bench_support.h"
#include "orvane/agent.h"
#include "orvane/job_registry.h"
#include "orvane/orvane_ui.h"
#include "orvane/qt_app.h"
#include "temp_dir.h"

namespace {

using namespace orvane::bench;

// Runs the event loop until `done` holds; false after `timeout`. The loop
// sleeps between events, as the dialog's does, and checks every millisecond:
// a loop that spins would take a core from the agent.
bool run_until(const std::function<bool()>& done, std::chrono::seconds timeout = 300s) {
    if (done()) {
        return true;
    }
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done()) {
            loop.exit(0);
        }
    });
    poll.start(1);
    QTimer::singleShot(std::chrono::milliseconds(timeout), &loop, [&] { loop.exit(1); });
    return loop.exec() == 0;
}

QString last_line(const QPlainTextEdit& pane) {
    return pane.document()->lastBlock().text();
}

}  // namespace

int main(int argc, char** argv) {
    const int drops = argc > 1 ? std::atoi(argv[1]) : 100000;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    orvane::test::TestCa ca;
    setenv("SSL_CERT_FILE", ca.ca_cert().c_str(), 1);
    orvane::test::TempDir work("orvane-dialog-bench");
    // The agent's protocol trace goes to standard error: keep it, but out of the way.
    const int saved_stderr = quiet_stderr();

    ssl::context server_ctx = server_context(ca);

    // The baseline first, while nothing else runs.
    auto python_server = std::make_unique<FeedServer>(server_ctx, false);
    double python_cpu_us = 0;
    const double python_rate = python_client_rate(*python_server, drops, ca.ca_cert(), &python_cpu_us);

    orvane::ui::QtApp app(argc, argv);
    auto feed = std::make_unique<FeedServer>(server_ctx, false);
    orvane::ParameterSet params;
    params.set("wss_host", "localhost:" + std::to_string(feed->port()));
    params.set("projectId", std::int64_t{7});
    params.set("accessToken", std::string("bench-token"));
    params.set("api_url", std::string("http://127.0.0.1:9/api/v2"));
    params.set("email", std::string("me@example.org"));
    params.set("machine", std::string("bench-pc"));
    params.set("kestrunIP", std::string("127.0.0.1"));
    params.set("kestrunPort", std::int64_t{9});
    params.set("ssl", false);
    orvane::agent::register_jobs(orvane::JobRegistry::instance());
    orvane::JobRegistry::Module bench;
    bench.uses = {"main"};
    bench.functions["run"] = [params](const orvane::ParameterSet&, std::stop_token stop) {
        return orvane::agent::main(params, std::move(stop));
    };
    orvane::JobRegistry::instance().add_module("bench-agent", std::move(bench));
    std::ofstream(work.path() / "ui-layout.yaml")
        << "title: drop bench\nfn-path: bench-agent.run\nlayout:\n  - {type: log}\n  - {type: start-quit-buttons}\n";

    double dialog_rate = 0;
    double dialog_cpu_us = 0;
    bool arrived = false;
    {
        orvane::ui::OrvaneUI ui(work.path());
        ui.show();
        ui.start_btn->click();
        if (!run_until([&] { return feed->connected(); }, 30s)) {
            dup2(saved_stderr, STDERR_FILENO);
            std::fprintf(stderr, "the agent did not connect\n");
            return 1;
        }
        // The sentinel: a notification of another test type, logged after every drop.
        nlohmann::json last = nlohmann::json::parse(notification(0, "bench-pc"));
        last["automation"]["type"] = "other";
        QElapsedTimer clock;
        clock.start();
        const double cpu_before = process_cpu_seconds();
        double pusher_cpu = 0;
        std::thread pusher([&] {
            const double start = thread_cpu_seconds();
            feed->push_many(notification(1, "other-pc"), drops, last.dump());
            pusher_cpu = thread_cpu_seconds() - start;
        });
        arrived = run_until([&] { return last_line(*ui.log_text_box).endsWith("Got test which is not an Orvane test"); });
        dialog_rate = drops / (clock.nsecsElapsed() / 1e9);
        pusher.join();
        // The server's share is left out: only the agent and the dialog count.
        dialog_cpu_us = (process_cpu_seconds() - cpu_before - pusher_cpu) * 1e6 / drops;
        ui.stop_jobs(std::chrono::seconds(5));
    }
    dup2(saved_stderr, STDERR_FILENO);
    std::printf("notifications for another machine through the dialog, %d with their INFO lines in the pane\n", drops);
    if (!arrived) {
        std::printf("  the last line never reached the pane\n");
        std::fflush(stdout);
        std::_Exit(1);
    }
    std::printf("  %.0f per second; the Python websockets client parses %.0f per second\n", dialog_rate, python_rate);
    std::printf("  ratio to the Python client (goal >= 2): %.2f\n", python_rate > 0 ? dialog_rate / python_rate : 0.0);
    std::printf("  CPU time per notification: %.1f us (every thread but the feed server's);"
                " the Python client %.1f us; Python / ours: %.2f\n",
                dialog_cpu_us, python_cpu_us, dialog_cpu_us > 0 ? python_cpu_us / dialog_cpu_us : 0.0);
    std::fflush(stdout);
    std::_Exit(0);
}
