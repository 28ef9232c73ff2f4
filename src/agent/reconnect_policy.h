#pragma once

#include <chrono>
#include <optional>

#include "orvane/wss_interface.h"

namespace orvane::wss_interface {

// How the feed's last connection attempt ended in an error.
struct FailedAttempt {
    // Attempts in a row that ended in an error since the feed was last open,
    // this one included: 1 after an open session broke off.
    int streak = 0;
    // The server refused the upgrade as unavailable (429, 5xx) ...
    bool unavailable = false;
    // ... and asked for this wait with Retry-After.
    std::optional<std::chrono::seconds> retry_after;
};

// The bounds of the random spread applied to each backoff wait.
inline constexpr double JITTER_LOW = 0.8;
inline constexpr double JITTER_HIGH = 1.2;

// The wait before the next attempt after `failed`: none after the first error
// in a row, then backoff_first doubling with each further one, times
// `jitter` (from JITTER_LOW to JITTER_HIGH), never above backoff_max. An
// unavailable service's Retry-After lengthens the wait to what it asks, again
// up to backoff_max. The feed is retried without end: errors that make a
// retry pointless end the session in its error callback instead.
std::chrono::milliseconds reconnect_delay(const FailedAttempt& failed, const SessionTimings& timings,
                                          double jitter);

}  // namespace orvane::wss_interface
