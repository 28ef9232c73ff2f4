#include "orvane/kestrun.h"

#include "orvane/logging.h"

namespace orvane::kestrun {

spdlog::logger& logger() {
    static auto instance = log::get_logger("kestrun");
    return *instance;
}

}  // namespace orvane::kestrun
