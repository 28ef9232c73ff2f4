#include "orvane/pt_api.h"

#include "orvane/logging.h"

namespace orvane::pt_api {

spdlog::logger& logger() {
    static auto instance = log::get_logger("pt_api");
    return *instance;
}

}  // namespace orvane::pt_api
