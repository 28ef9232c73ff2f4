#pragma once

#include <stop_token>

#include <spdlog/logger.h>

#include "orvane/job_registry.h"
#include "orvane/parameter_set.h"
#include "orvane/wss_interface.h"

namespace orvane::agent {

// The module that a layout names to run the agent ("orvane-job-agent.main"),
// also the name of its module file in the app folder's jobs/.
inline constexpr const char* AGENT_MODULE = "orvane-job-agent";

// Registers the modules pt_api, kestrun, wss_interface and main; module
// "main" has the entry "main" (the test-run agent) and uses the other three.
// AGENT_MODULE uses main and has the same entry under the same name.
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
