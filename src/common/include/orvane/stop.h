#pragma once

#include <chrono>
#include <stop_token>

namespace orvane {

// A job's stop request is a std::stop_token: every blocking wait either polls
// it (at least once a second) or registers a std::stop_callback that wakes it.

// Sleeps for `duration` unless a stop is requested first.
// Returns true when the whole time passed, false when the stop ended the wait.
bool sleep_for(const std::stop_token& stop, std::chrono::milliseconds duration);

// As sleep_for, but throws Interrupted when the stop ended the wait.
void sleep_or_throw(const std::stop_token& stop, std::chrono::milliseconds duration);

}  // namespace orvane
