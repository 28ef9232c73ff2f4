/*
 * Keeps one record of the agent's feed state and run counts and publishes it as a line of text
 * after each change. The feed methods and run_handled lock the mutex, change the record and call
 * publish_locked, which formats it and passes the line on while the lock is still held, so lines
 * leave in the order of the changes. heartbeat goes straight to the publisher without the lock,
 * and snapshot copies the record under it.
 */
#include "orvane/agent_status.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace orvane::status {
namespace {

// localtime_r fills the caller's own buffer, where std::localtime would share one between threads.
std::tm local_time(Clock::time_point at) {
    const std::time_t t = Clock::to_time_t(at);
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

std::string clock_time(Clock::time_point at, Clock::time_point now) {
    const std::tm when = local_time(at);
    const std::tm today = local_time(now);
    // The year is compared too, because tm_yday repeats every year. A time on another local day
    // gets its date, even if it is only minutes away across midnight.
    if (when.tm_year == today.tm_year && when.tm_yday == today.tm_yday) {
        return fmt::format("{:02}:{:02}", when.tm_hour, when.tm_min);
    }
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", when.tm_year + 1900, when.tm_mon + 1,
                       when.tm_mday, when.tm_hour, when.tm_min);
}

std::string feed_text(const AgentStatus& status, Clock::time_point now) {
    switch (status.feed) {
    case FeedState::connecting:
        return status.attempt > 1 ? fmt::format("Connecting to the feed (attempt {})", status.attempt)
                                  : std::string("Connecting to the feed");
    case FeedState::connected:
        return "Feed connected since " + clock_time(status.connected_since, now);
    // A wait of 1500 ms gives (1500 + 999) / 1000 = 2 s; zero or a negative wait is first raised
    // to 1 ms and reads 1 s.
    case FeedState::reconnecting: {
        // Rounded up: a wait of 0.4 s still reads "in 1 s", never "in 0 s".
        const auto seconds = (std::max<long long>(status.reconnect_in.count(), 1) + 999) / 1000;
        return fmt::format("Reconnecting in {} s (attempt {})", seconds, status.attempt);
    }
    case FeedState::stopped:
        return "Stopped";
    }
    return {};
}

}  // namespace

std::string format_agent_status(const AgentStatus& status, Clock::time_point now) {
    std::string line = feed_text(status, now);
    // The total includes not-applicable runs, though the line lists them only when there are some:
    // 3 passed, 1 failed and 2 not applicable read as 6 runs.
    const int runs = status.passed + status.failed + status.not_run + status.not_applicable;
    if (runs == 0) {
        line += "; no runs since Start";
    } else {
        line += fmt::format("; {} run{} since Start: {} passed, {} failed, {} not run", runs,
                            runs == 1 ? "" : "s", status.passed, status.failed, status.not_run);
        if (status.not_applicable > 0) {
            line += fmt::format(", {} {}", status.not_applicable, to_text(RunStatus::not_applicable));
        }
    }
    if (status.last_run) {
        line += fmt::format("; last run: instance {} {} at {}", status.last_run->instance_id,
                            to_text(status.last_run->status), clock_time(status.last_run->time, now));
    }
    return line;
}

AgentStatusReporter::AgentStatusReporter(Publisher publisher) : publisher_(std::move(publisher)) {}

void AgentStatusReporter::connecting(int attempt) {
    std::lock_guard lock(mutex_);
    status_.feed = FeedState::connecting;
    status_.attempt = attempt;
    publish_locked();
}

void AgentStatusReporter::connected(Clock::time_point at) {
    std::lock_guard lock(mutex_);
    status_.feed = FeedState::connected;
    status_.connected_since = at;
    publish_locked();
    // Comes after the publish, so the "connected" line is out before readiness is marked. It runs
    // on every connection, reconnections included.
    publisher_.mark_ready();
}

void AgentStatusReporter::reconnecting(std::chrono::milliseconds delay, int attempt) {
    std::lock_guard lock(mutex_);
    status_.feed = FeedState::reconnecting;
    status_.reconnect_in = delay;
    status_.attempt = attempt;
    publish_locked();
}

void AgentStatusReporter::stopped() {
    std::lock_guard lock(mutex_);
    status_.feed = FeedState::stopped;
    publish_locked();
}

void AgentStatusReporter::run_handled(std::string instance_id, RunStatus status,
                                      Clock::time_point at) {
    std::lock_guard lock(mutex_);
    switch (status) {
    case RunStatus::passed:
        ++status_.passed;
        break;
    case RunStatus::failed:
        ++status_.failed;
        break;
    case RunStatus::not_run:
        ++status_.not_run;
        break;
    case RunStatus::not_applicable:
        ++status_.not_applicable;
        break;
    }
    status_.last_run = LastRun{std::move(instance_id), status, at};
    publish_locked();
}

void AgentStatusReporter::heartbeat() const {
    publisher_.heartbeat();
}

AgentStatus AgentStatusReporter::snapshot() const {
    std::lock_guard lock(mutex_);
    return status_;
}

// The caller must hold mutex_: status_ is read here without locking.
void AgentStatusReporter::publish_locked() {
    publisher_.publish(format_agent_status(status_));
}

}  // namespace orvane::status
