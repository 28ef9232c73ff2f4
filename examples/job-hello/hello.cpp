// A job of its own: greets `name` `times` times, a second apart, until Stop.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "orvane/job_module.h"
#include "orvane/logging.h"

namespace {

std::shared_ptr<spdlog::logger> logger;  // made when the module starts

int hello(const orvane::ParameterSet& params, std::stop_token stop) {
    const std::string& name = params.get_text("name");
    const auto times = std::get<std::int64_t>(params.at("times"));
    std::mutex mutex;
    std::condition_variable_any wake;
    for (std::int64_t i = 1; i <= times; ++i) {
        logger->info("Hello, {}! ({} of {})", name, i, times);
        if (i < times) {
            // Wakes at once when Stop is pressed.
            std::unique_lock lock(mutex);
            wake.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
        }
        if (stop.stop_requested()) {
            logger->info("Stopped");
            return 1;
        }
    }
    return 0;
}

}  // namespace

// The entry point: the module "job-hello" (this file's name) with its function
// "hello", so a layout names it as fn-path: job-hello.hello.
ORVANE_JOB_MODULE(registry) {
    registry.add_module("job-hello", {{}, [] { logger = orvane::log::get_logger("job-hello"); }, {{"hello", hello}}});
}
