#include "orvane/headless_runner.h"
#include "orvane/agent.h"
#include "orvane/job_registry.h"

int main(int argc, char** argv) {
    orvane::runner::block_stop_signals();
    orvane::agent::register_jobs(orvane::JobRegistry::instance());
    return orvane::runner::run_program(argc, argv);
}
