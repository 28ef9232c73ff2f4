#pragma once

#include <stop_token>

#include <spdlog/logger.h>

#include "orvane/job_registry.h"
#include "orvane/parameter_set.h"
#include "orvane/wss_interface.h"

namespace orvane::agent {

// Registers the modules pt_api, kestrun, wss_interface and main; module
// "main" has the entry "main" (the test-run agent) and uses the other three.
void register_jobs(JobRegistry& registry);

// The logger of module main ("main"), created on first use.
spdlog::logger& logger();

// The agent: keeps the update feed open and handles its notifications until
// the feed is closed cleanly or a stop is requested. Returns 0, or 1 after an
// unexpected failure. Ends the program with status 1 after a fatal error
// (FatalAgentException) by throwing ExitRequest{1}, after closing the session;
// lets a failure to build the session pass. `timings`: tests shorten them.
int main(const ParameterSet& params, std::stop_token stop,
         const wss_interface::SessionTimings& timings = {});

}  // namespace orvane::agent
