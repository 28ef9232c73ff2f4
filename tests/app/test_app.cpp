// The program with test jobs, for program-level tests of run control. Start
// is pressed by the program's own --start; these arguments pick what happens
// besides: --quit (at once), --then-quit or --then-close (once the job has
// started), and --fill=NAME=VALUE types VALUE into the field of the input NAME
// as a user would, before any Start. All arguments reach Qt, which ignores
// those it does not know.
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "orvane/agent_status.h"
#include "orvane/errors.h"
#include "orvane/job_registry.h"
#include "orvane/orvane_ui.h"
#include "orvane/program.h"
#include "orvane/status_board.h"
#include "orvane/stop.h"
#include "orvane/logging.h"
#include "orvane/ui_logger.h"

namespace {

using namespace std::chrono_literals;

// Set by each job below and read by the timer in main, which must not press Quit or close the
// window before a job is under way. Atomic because jobs run outside the thread that polls it.
std::atomic<bool> job_started{false};

void register_test_jobs() {
    orvane::JobRegistry::Module jobs;
    jobs.functions["until_stopped"] = [](const orvane::ParameterSet&, std::stop_token stop) {
        job_started = true;
        // sleep_for returns false when the stop token cuts the wait short, so the line is printed
        // only for a stop, not after a full 60 s.
        if (!orvane::sleep_for(stop, 60s)) {
            std::cout << "job stopped" << std::endl;
        }
        return 0;
    };
    jobs.functions["ignores_stop"] = [](const orvane::ParameterSet&, std::stop_token) {
        job_started = true;
        // A plain sleep never looks at the token, so this job outlasts any stop request and the
        // program has to end without it.
        std::this_thread::sleep_for(60s);
        return 0;
    };
    jobs.functions["exit_3"] = [](const orvane::ParameterSet&, std::stop_token) -> int {
        job_started = true;
        // Leaves by exception instead of a return value; the program is expected to end with this
        // number as its status.
        throw orvane::ExitRequest{3};
    };
    jobs.functions["log_levels"] = [](const orvane::ParameterSet& parameters, std::stop_token) {
        job_started = true;
        auto logger = orvane::log::get_logger("testjobs");
        logger->debug("parameters: " + std::to_string(parameters.size()));
        // The markup characters must come through as plain text; a view that read them as rich
        // text would drop the tags.
        logger->info("progress <b>as written</b>");
        logger->warn("careful");
        logger->error("failed step & <i>markup</i>");
        logger->critical("unexpected");
        return 0;
    };
    // Prints its text parameters as "param NAME=VALUE" and logs them.
    jobs.functions["print_params"] = [](const orvane::ParameterSet& parameters, std::stop_token) {
        auto logger = orvane::log::get_logger("testjobs");
        // Values that are not strings are passed over without a line.
        for (const auto& [name, value] : parameters) {
            if (const auto* text = std::get_if<std::string>(&value)) {
                std::cout << "param " << name << "=" << *text << std::endl;
                logger->info("param " + name + "=" + *text);
            }
        }
        // Set last, unlike in the other jobs: with --then-quit the window is told to quit only
        // after all parameters are printed and logged.
        job_started = true;
        return 0;
    };
    // Reports as the agent does: connected, three runs, then, after the
    // parameter reconnect_after (seconds, 0: never), a lost feed.
    jobs.functions["agent_status"] = [](const orvane::ParameterSet& parameters, std::stop_token stop) {
        job_started = true;
        auto logger = orvane::log::get_logger("testjobs");
        orvane::status::AgentStatusReporter status(orvane::status::status_board().publisher());
        status.connected();
        logger->info("Feed open");
        using orvane::RunStatus;
        for (const auto& [instance, result] : {std::pair{"4711", RunStatus::passed},
                                               {"4712", RunStatus::failed},
                                               {"4713", RunStatus::passed}}) {
            status.run_handled(instance, result);
            logger->info(std::string("Run of instance ") + instance +
                         " uploaded: " + std::string(orvane::to_text(result)));
        }
        const auto* after = parameters.find("reconnect_after");
        // A missing parameter counts as 0, so the feed is never lost; a value held as another type
        // than int64 would throw here.
        const std::int64_t seconds = after != nullptr ? std::get<std::int64_t>(*after) : 0;
        // The loss is reported only if the wait ran its full length. A stop during it makes
        // sleep_for false and goes straight on to the end.
        if (seconds > 0 && orvane::sleep_for(stop, std::chrono::seconds(seconds))) {
            logger->error("Feed closed: connection reset by peer");
            status.reconnecting(8s, 3);
        }
        orvane::sleep_for(stop, 3600s);
        status.stopped();
        return 0;
    };
    orvane::JobRegistry::instance().add_module("testjobs", std::move(jobs));
}

// Compares whole arguments from index 1, past the program name, so --quit is not found in
// --then-quit.
bool has_argument(int argc, char** argv, const char* wanted) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], wanted) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before run_program, since the layout's fn-path, such as testjobs.exit_3, is looked
    // up in the registry.
    register_test_jobs();
    const bool quit = has_argument(argc, argv, "--quit");
    const bool then_quit = has_argument(argc, argv, "--then-quit");
    const bool then_close = has_argument(argc, argv, "--then-close");
    orvane::ui::ProgramOptions options;
    // Keeps the wait for ignores_stop short: that job would otherwise hold up the end for as long
    // as the limit lets it.
    options.stop_wait = 1s;
    options.on_shown = [=](orvane::ui::OrvaneUI& ui) {
        std::cout << "arguments:";
        for (const auto& argument : QCoreApplication::arguments().mid(1)) {
            std::cout << " " << argument.toStdString();
        }
        std::cout << std::endl;
        for (const auto& argument : QCoreApplication::arguments()) {
            if (!argument.startsWith("--fill=")) {
                continue;
            }
            // "--fill=" is 7 characters. The name ends at the first '=' and the value is all that
            // follows, so --fill=host=a=b types "a=b" into host.
            const QString assignment = argument.mid(7);
            const QString name = assignment.section('=', 0, 0);
            for (const auto& binding : ui.fn_inputs) {
                // The cast gives null for inputs that are not line edits, and these are left
                // alone.
                if (auto* edit = qobject_cast<QLineEdit*>(binding.value.data());
                    edit != nullptr && binding.param == name.toStdString()) {
                    edit->setText(assignment.section('=', 1));
                }
            }
        }
        if (quit) {
            // Queued for the event loop, so the click comes after this callback has returned.
            QTimer::singleShot(0, ui.quit_btn, &QPushButton::click);
            return;
        }
        if (!then_quit && !then_close) {
            return;
        }
        auto* poll = new QTimer(&ui);
        QObject::connect(poll, &QTimer::timeout, &ui, [&ui, poll, then_quit] {
            if (!job_started) {
                return;
            }
            // Stopped before the click, so that a later tick cannot press Quit or close a second
            // time.
            poll->stop();
            if (then_quit) {
                ui.quit_btn->click();
            } else {
                ui.close();
            }
        });
        poll->start(10);
    };
    return orvane::ui::run_program(argc, argv, options);
}
