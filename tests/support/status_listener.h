#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "orvane/status_board.h"

namespace orvane::test {

// What one subscriber of a status board heard, as "text:...", "ready" and
// "beat" entries in the order heard. Thread-safe.
struct StatusListener {
    std::mutex mutex;
    std::vector<std::string> events;

    status::StatusCallbacks callbacks();
    void add(std::string event);
    std::vector<std::string> heard();
};

}  // namespace orvane::test
