#include "orvane/utils.h"

#include "orvane/logging.h"

// Placeholder until the helpers land.
namespace orvane::utils {

spdlog::logger& logger() {
    static auto instance = log::get_logger("utils");
    return *instance;
}

}  // namespace orvane::utils
