#include "orvane/headless_runner.h"

#ifdef _WIN32
#include "orvane/agent.h"
#include "orvane/job_registry.h"
#endif

int main(int argc, char** argv) {
    orvane::runner::block_stop_signals();
#ifdef _WIN32
    // The agent's job is linked in here: a module DLL would keep loggers of
    // its own that the program's sinks never see.
    orvane::agent::register_jobs(orvane::JobRegistry::instance());
#endif
    return orvane::runner::run_program(argc, argv);
}
