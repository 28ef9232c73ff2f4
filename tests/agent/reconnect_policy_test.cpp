/*
 * Checks the wait before a reconnect as a calculation from the failure count, the session timings
 * and a jitter factor passed in, so that no clock or random source can disturb the results. A
 * table covers the growth, the jitter bounds and Retry-After under a normal cap; a second test
 * covers a first wait that already exceeds the cap.
 */
#include "reconnect_policy.h"

#include <gtest/gtest.h>

namespace orvane::wss_interface {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

struct DelayCase {
    const char* name;
    FailedAttempt failed;
    double jitter;
    milliseconds expected;
};

TEST(ReconnectDelay, BacksOffAfterTheFirstRetryAndHonoursRetryAfterUpToTheCap) {
    SessionTimings timings;
    timings.backoff_first = 1s;
    timings.backoff_max = 60s;
    // The wait doubles from the second failure on: the seventh gives 1s * 2^5 = 32s, while the
    // eighth would give 64s and stops at 60s. The streak of 100000 guards the doubling against
    // overflow.
    const DelayCase cases[] = {
        {"first error in a row: at once", {1, false, {}}, 1.0, 0ms},
        {"jitter does not delay the immediate retry", {1, false, {}}, 1.2, 0ms},
        {"second", {2, false, {}}, 1.0, 1s},
        {"third doubles", {3, false, {}}, 1.0, 2s},
        {"seventh", {7, false, {}}, 1.0, 32s},
        {"eighth is capped", {8, false, {}}, 1.0, 60s},
        {"a long streak stays capped", {100000, false, {}}, 1.0, 60s},
        {"jitter low", {3, false, {}}, 0.8, 1600ms},
        {"jitter high", {3, false, {}}, 1.2, 2400ms},
        {"jitter on the seventh", {7, false, {}}, 1.2, 38400ms},
        {"jitter at the cap", {8, false, {}}, 1.2, 60s},
        {"jitter outside its bounds is bounded", {2, false, {}}, 5.0, 1200ms},
        {"Retry-After lengthens an immediate retry", {1, true, 5s}, 1.0, 5s},
        {"Retry-After shorter than the backoff", {4, true, 1s}, 1.0, 4s},
        {"Retry-After beyond the cap", {1, true, 24h}, 1.0, 60s},
        {"Retry-After zero", {1, true, 0s}, 1.0, 0ms},
        {"unavailable without Retry-After", {2, true, {}}, 1.0, 1s},
        {"Retry-After counts only for an unavailable service", {1, false, 5s}, 1.0, 0ms},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reconnect_delay(c.failed, timings, c.jitter), c.expected) << c.name;
    }
}

TEST(ReconnectDelay, AFirstWaitAboveTheCapIsCapped) {
    SessionTimings timings;
    timings.backoff_first = 30s;
    timings.backoff_max = 10s;
    // The cap holds after jitter as well: 30s * 1.2 would be 36s.
    EXPECT_EQ(reconnect_delay({2, false, {}}, timings, 1.2), 10s);
    EXPECT_EQ(reconnect_delay({1, true, 20s}, timings, 1.0), 10s);
}

}  // namespace
}  // namespace orvane::wss_interface
