// The program with test jobs, for program-level tests of run control. The
// last argument picks what happens once the dialog is shown: --quit, --start,
// --start-then-quit or --start-then-close.
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <QPushButton>
#include <QTimer>

#include "orvane/errors.h"
#include "orvane/job_registry.h"
#include "orvane/orvane_ui.h"
#include "orvane/program.h"
#include "orvane/stop.h"
#include "orvane/ui_logger.h"

namespace {

using namespace std::chrono_literals;

std::atomic<bool> job_started{false};

void register_test_jobs() {
    orvane::JobRegistry::Module jobs;
    jobs.functions["until_stopped"] = [](const orvane::ParameterSet&, std::stop_token stop) {
        job_started = true;
        if (!orvane::sleep_for(stop, 60s)) {
            std::cout << "job stopped" << std::endl;
        }
        return 0;
    };
    jobs.functions["ignores_stop"] = [](const orvane::ParameterSet&, std::stop_token) {
        job_started = true;
        std::this_thread::sleep_for(60s);
        return 0;
    };
    jobs.functions["exit_3"] = [](const orvane::ParameterSet&, std::stop_token) -> int {
        job_started = true;
        throw orvane::ExitRequest{3};
    };
    jobs.functions["log_levels"] = [](const orvane::ParameterSet& parameters, std::stop_token) {
        job_started = true;
        auto logger = orvane::ui::get_logger("testjobs");
        logger->debug("parameters: " + std::to_string(parameters.size()));
        logger->info("progress <b>as written</b>");
        logger->warn("careful");
        logger->error("failed step & <i>markup</i>");
        logger->critical("unexpected");
        return 0;
    };
    orvane::JobRegistry::instance().add_module("testjobs", std::move(jobs));
}

}  // namespace

int main(int argc, char** argv) {
    register_test_jobs();
    const std::string action = argc > 1 ? argv[argc - 1] : "";
    orvane::ui::ProgramOptions options;
    options.stop_wait = 1s;
    options.on_shown = [action](orvane::ui::OrvaneUI& ui) {
        if (action == "--quit") {
            QTimer::singleShot(0, ui.quit_btn, &QPushButton::click);
            return;
        }
        if (action.rfind("--start", 0) != 0) {
            return;
        }
        QTimer::singleShot(0, ui.start_btn, &QPushButton::click);
        if (action == "--start") {
            return;
        }
        auto* poll = new QTimer(&ui);
        QObject::connect(poll, &QTimer::timeout, &ui, [&ui, poll, action] {
            if (!job_started) {
                return;
            }
            poll->stop();
            if (action == "--start-then-quit") {
                ui.quit_btn->click();
            } else {
                ui.close();
            }
        });
        poll->start(10);
    };
    return orvane::ui::run_program(argc, argv, options);
}
