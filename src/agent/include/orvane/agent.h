#pragma once

#include "orvane/job_registry.h"

namespace orvane::agent {

// Registers module "main" with its entry "main" (the test-run agent), which
// uses the modules wss_interface, kestrun, pt_api and utils.
void register_jobs(JobRegistry& registry);

}  // namespace orvane::agent
