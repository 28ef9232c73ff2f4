// Job modules for the loader's tests, one kind per build (TEST_MODULE_KIND):
// a good one, and one of each way a module file can be unusable.
#include <stop_token>

#include "orvane/job_module.h"
#include "orvane/logging.h"

#define KIND_OK 1
#define KIND_OTHER_NAME 2
#define KIND_OTHER_API 3
#define KIND_NO_ENTRY 4
#define KIND_MISSING_LIBRARY 5
#define KIND_THROWS 6

#if TEST_MODULE_KIND == KIND_MISSING_LIBRARY
extern "C" int orvane_test_gone_value();
#endif

namespace {

std::shared_ptr<spdlog::logger> logger;

int run(const orvane::ParameterSet& params, std::stop_token) {
    logger->info("module job ran with {} parameters", params.size());
#if TEST_MODULE_KIND == KIND_MISSING_LIBRARY
    return orvane_test_gone_value();
#else
    return static_cast<int>(params.size());
#endif
}

}  // namespace

#if TEST_MODULE_KIND == KIND_OTHER_API
// Registers whatever the program asks for: the program must not keep it.
ORVANE_JOB_EXPORT int orvane_register_jobs(int, orvane::JobRegistry* registry) {
    registry->add_module(TEST_MODULE_NAME, {{}, {}, {{"run", run}}});
    return ORVANE_JOB_API_VERSION + 1;
}
#elif TEST_MODULE_KIND == KIND_NO_ENTRY
ORVANE_JOB_EXPORT int orvane_register_job(int, orvane::JobRegistry* registry) {
    registry->add_module(TEST_MODULE_NAME, {{}, {}, {{"run", run}}});
    return ORVANE_JOB_API_VERSION;
}
#else
ORVANE_JOB_MODULE(registry) {
#if TEST_MODULE_KIND == KIND_THROWS
    throw std::runtime_error("no licence for this machine");
#endif
    registry.add_module(TEST_MODULE_KIND == KIND_OTHER_NAME ? "someone-else" : TEST_MODULE_NAME,
                        {{}, [] {
                             logger = orvane::log::get_logger(TEST_MODULE_NAME);
                             logger->debug("module started");
                         },
                         {{"run", run}}});
}
#endif
