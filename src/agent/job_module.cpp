// The agent as a job module: jobs/orvane-job-agent.so in the app folder. A
// layout names its entry as "orvane-job-agent.main".
#include "orvane/agent.h"
#include "orvane/job_module.h"

ORVANE_JOB_MODULE(registry) {
    orvane::agent::register_jobs(registry);
}
