/*
 * Holds the agent's state in one struct and republishes it as a single line of text when something
 * changes. The methods that report an event take mutex_, edit status_ and call publish_locked,
 * which formats the struct while the lock is still held. Waiting to reconnect also needs the
 * clock: a background thread, begun by the first such wait, shares the same state and lowers the
 * number of seconds as time passes. It sleeps on wait_changed_ and is woken by a new wait or a
 * stop.
 */
#include "orvane/agent_status.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace orvane::status {
namespace {

// localtime_r fills the caller's own struct, not a static one shared by the process; that matters
// because the countdown thread formats lines too.
std::tm local_time(Clock::time_point at) {
    const std::time_t t = Clock::to_time_t(at);
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

std::string clock_time(Clock::time_point at, Clock::time_point now) {
    const std::tm when = local_time(at);
    const std::tm today = local_time(now);
    // Both the year and the day of the year must match, or the same date a year ago would pass for
    // today. Today gives "09:05"; another day gives the full date, with 1900 added because tm_year
    // counts from there and 1 added because tm_mon starts at 0.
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
    case FeedState::reconnecting:
        return fmt::format("Reconnecting in {} s (attempt {})", reconnect_seconds(status.reconnect_in),
                           status.attempt);
    case FeedState::stopped:
        return "Stopped";
    }
    return {};
}

}  // namespace

std::string format_agent_status(const AgentStatus& status, Clock::time_point now) {
    std::string line = feed_text(status, now);
    // Runs that were not applicable count in the total, but get their own part only when there are
    // some. With 3 passed and 1 not applicable the line says 4 runs, and the extra part makes the
    // numbers add up.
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
    if (status.waiting > 0) {
        line += fmt::format("; {} {} waiting to upload", status.waiting, status.waiting == 1 ? "run" : "runs");
        if (status.oldest_waiting) {
            line += " (oldest " + clock_time(*status.oldest_waiting, now) + ")";
        }
    }
    if (status.held) {
        line += fmt::format("; Uploads held: PractiTest refuses the API token ({})", *status.held);
    }
    if (status.refused > 0) {
        line += fmt::format("; {} {} refused since Start (kept in outbox/refused)", status.refused,
                            status.refused == 1 ? "run" : "runs");
    }
    if (status.last_run) {
        line += fmt::format("; last run: instance {} {} at {}", status.last_run->instance_id,
                            to_text(status.last_run->status), clock_time(status.last_run->time, now));
    }
    return line;
}

long long reconnect_seconds(std::chrono::milliseconds wait) {
    // Rounds to the nearest second, but not below 1: 1499 ms gives 1, 1500 ms gives 2, and 200 ms
    // gives 1 instead of 0. count_down relies on these half-second borders.
    return std::max<long long>((wait.count() + 500) / 1000, 1);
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
    // The connected text goes out before the ready mark, so whoever sees the mark can already read
    // the matching status.
    publish_locked();
    publisher_.mark_ready();
}

void AgentStatusReporter::reconnecting(std::chrono::milliseconds delay, int attempt) {
    std::lock_guard lock(mutex_);
    status_.feed = FeedState::reconnecting;
    status_.reconnect_in = delay;
    status_.attempt = attempt;
    reconnect_at_ = SteadyClock::now() + delay;
    // Numbers the waits. count_down compares it with the value it saw, so it can tell a new wait
    // from a spurious wake-up, even if both waits are equally long.
    ++waits_;
    publish_locked();
    // One thread serves all later waits too. It needs mutex_, so it cannot look at the state until
    // this method returns; a thread that already runs is woken by the notify below.
    if (!countdown_.joinable()) {
        countdown_ = std::jthread([this](const std::stop_token& stop) { count_down(stop); });
    }
    wait_changed_.notify_all();
}

// Holds mutex_ except while it sleeps in a wait, which releases it. A change to another feed state
// does not wake it: it finds out at its next scheduled drop and then sleeps until a new wait
// begins.
void AgentStatusReporter::count_down(const std::stop_token& stop) {
    using std::chrono::milliseconds;
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        const std::uint64_t wait = waits_;
        const auto new_wait = [this, wait] { return waits_ != wait; };
        if (status_.feed != FeedState::reconnecting) {
            wait_changed_.wait(lock, stop, new_wait);
            continue;
        }
        const auto left = std::max(
            std::chrono::duration_cast<milliseconds>(reconnect_at_ - SteadyClock::now()), milliseconds(0));
        // Publishes only when the rounded number differs from the last one, so an early wake-up
        // repeats no line.
        if (reconnect_seconds(left) != reconnect_seconds(status_.reconnect_in)) {
            status_.reconnect_in = left;
            publish_locked();
        }
        const long long shown = reconnect_seconds(left);
        // The number stays at 1 from here on, so there is nothing to time until the next wait.
        if (shown <= 1) {
            wait_changed_.wait(lock, stop, new_wait);
            continue;
        }
        // The number drops by one as the wait left passes the next half second.
        const auto next_drop = reconnect_at_ - milliseconds(shown * 1000 - 500) + milliseconds(1);
        // With 5000 ms left the number is 5 and the wake-up comes at 4499 ms left, which rounds to
        // 4. Without the added millisecond it would come at 4500 ms, which still rounds to 5.
        wait_changed_.wait_until(lock, stop, next_drop, new_wait);
    }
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

void AgentStatusReporter::uploads_waiting(std::size_t count, std::optional<Clock::time_point> oldest) {
    std::lock_guard lock(mutex_);
    // An unchanged report publishes nothing, so a caller may repeat the same figures freely.
    if (status_.waiting == count && status_.oldest_waiting == oldest) {
        return;
    }
    status_.waiting = count;
    status_.oldest_waiting = oldest;
    publish_locked();
}

void AgentStatusReporter::uploads_held(long http_status) {
    std::lock_guard lock(mutex_);
    status_.held = http_status;
    publish_locked();
}

void AgentStatusReporter::upload_refused() {
    std::lock_guard lock(mutex_);
    ++status_.refused;
    publish_locked();
}

void AgentStatusReporter::heartbeat() const {
    publisher_.heartbeat();
}

AgentStatus AgentStatusReporter::snapshot() const {
    std::lock_guard lock(mutex_);
    return status_;
}

// The caller must hold mutex_. Publishing under the lock keeps the lines in the order of the
// changes.
void AgentStatusReporter::publish_locked() {
    publisher_.publish(format_agent_status(status_));
}

}  // namespace orvane::status
