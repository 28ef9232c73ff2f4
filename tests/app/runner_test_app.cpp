// The headless runner with test jobs in place of the agent, for tests of what
// the program does around its job: the service manager's notifications and
// the log file, and that no secret reaches standard output, standard error or
// the log file.
#include <chrono>
#include <string>

#include "orvane/headless_runner.h"
#include "orvane/job_registry.h"
#include "orvane/logging.h"
#include "orvane/status_board.h"
#include "orvane/stop.h"
#include "secret_forms.h"

namespace {

using namespace std::chrono_literals;

std::string text_of(const orvane::ParameterSet& parameters, const std::string& name) {
    const auto* value = parameters.find(name);
    return value != nullptr ? orvane::to_text(*value) : std::string();
}

void register_test_jobs() {
    orvane::JobRegistry::Module jobs;
    // Logs its parameters, reports a line, readiness and a heartbeat, and
    // runs until it is stopped.
    jobs.functions["reports"] = [](const orvane::ParameterSet& parameters, std::stop_token stop) {
        auto logger = orvane::log::get_logger("testjobs");
        const auto status = orvane::status::status_board().publisher();
        logger->info("connecting to " + text_of(parameters, "host") + " with token " +
                     text_of(parameters, "accessToken") + " and note " + text_of(parameters, "note"));
        status.publish("Feed connected since 14:02");
        status.mark_ready();
        status.heartbeat();
        logger->info("ready");
        orvane::sleep_for(stop, 60s);
        status.publish("Stopped");
        logger->error("stopped by request");
        return 0;
    };
    // Logs its token and its note in each of their forms at every level.
    jobs.functions["leaks"] = [](const orvane::ParameterSet& parameters, std::stop_token) {
        auto logger = orvane::log::get_logger("testjobs");
        orvane::test::log_in_every_form(*logger, text_of(parameters, "accessToken"));
        orvane::test::log_in_every_form(*logger, text_of(parameters, "note"));
        logger->info("done");
        return 0;
    };
    jobs.functions["ends"] = [](const orvane::ParameterSet&, std::stop_token) {
        const auto status = orvane::status::status_board().publisher();
        status.publish("Done");
        status.mark_ready();
        return 0;
    };
    orvane::JobRegistry::instance().add_module("testjobs", std::move(jobs));
}

}  // namespace

int main(int argc, char** argv) {
    orvane::runner::block_stop_signals();
    register_test_jobs();
    return orvane::runner::run_program(argc, argv);
}
