#include "orvane/agent.h"

#include "orvane/kestrun.h"
#include "orvane/pt_api.h"
#include "orvane/utils.h"

namespace orvane::agent {

void register_jobs(JobRegistry& registry) {
    registry.add_module("utils", {{}, [] { utils::logger(); }, {}});
    registry.add_module("pt_api", {{"utils"}, [] { pt_api::logger(); }, {}});
    registry.add_module("kestrun", {{"utils"}, [] { kestrun::logger(); }, {}});
    // Placeholder: the feed session and the entry land with the agent.
    registry.add_module("main", {{"utils", "pt_api", "kestrun"}, {}, {}});
}

}  // namespace orvane::agent
