#include "orvane/agent.h"
#include "orvane/job_registry.h"
#include "orvane/program.h"

int main(int argc, char** argv) {
    orvane::agent::register_jobs(orvane::JobRegistry::instance());
    return orvane::ui::run_program(argc, argv);
}
