/*
 * Computes the pause before the next connection attempt: zero for a first failure, then doubling
 * with jitter, or longer if the server asked for it.
 */
#include "reconnect_policy.h"

#include <algorithm>

namespace orvane::wss_interface {

std::chrono::milliseconds reconnect_delay(const FailedAttempt& failed, const SessionTimings& timings,
                                          double jitter) {
    using std::chrono::milliseconds;
    const double cap = static_cast<double>(std::max(timings.backoff_max.count(), milliseconds::rep(0)));
    double wait = 0;
    if (failed.streak > 1) {
        wait = static_cast<double>(timings.backoff_first.count());
        // With 1 s first and a 60 s cap, streak 4 gives 4 s and streak 8 stops at 64 s.
        for (int i = 2; i < failed.streak && wait < cap; ++i) {
            wait *= 2;
        }
        wait = std::min(cap, std::min(wait, cap) * std::clamp(jitter, JITTER_LOW, JITTER_HIGH));
    }
    if (failed.unavailable && failed.retry_after) {
        const double asked = static_cast<double>(milliseconds(*failed.retry_after).count());
        // Can only lengthen the wait, up to the cap: 120 s asked gives 60 s.
        wait = std::min(cap, std::max(wait, asked));
    }
    return milliseconds(static_cast<milliseconds::rep>(wait));
}

}  // namespace orvane::wss_interface
