#include "orvane/stop.h"

#include <condition_variable>
#include <mutex>

#include "orvane/errors.h"

namespace orvane {

bool sleep_for(const std::stop_token& stop, std::chrono::milliseconds duration) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // wait_for with a stop token returns early, and true, once a stop is requested.
    wake.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

void sleep_or_throw(const std::stop_token& stop, std::chrono::milliseconds duration) {
    if (!sleep_for(stop, duration)) {
        throw Interrupted{};
    }
}

}  // namespace orvane
