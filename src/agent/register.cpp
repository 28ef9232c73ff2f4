/*
 * Fills a JobRegistry with the agent's modules, each added after the modules it depends on, and
 * binds main as the job entry.
 */
#include "orvane/agent.h"

#include "orvane/kestrun.h"
#include "orvane/pt_api.h"
#include "orvane/wss_interface.h"

namespace orvane::agent {

void register_jobs(JobRegistry& registry) {
    registry.add_module("pt_api", {{}, [] { pt_api::logger(); }, {}});
    registry.add_module("kestrun", {{}, [] { kestrun::logger(); }, {}});
    registry.add_module("wss_interface",
                        {{"pt_api", "kestrun"}, [] { wss_interface::logger(); }, {}});
    const JobFunction entry = [](const ParameterSet& params, std::stop_token stop) {
        return main(params, std::move(stop));
    };
    registry.add_module("main", {{"pt_api", "kestrun", "wss_interface"}, [] { logger(); }, {{"main", entry}}});
    // Depends on main alone and offers the same entry under a second module name, with no logger
    // call of its own.
    registry.add_module(AGENT_MODULE, {{"main"}, {}, {{"main", entry}}});
}

}  // namespace orvane::agent
