#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "orvane/run_outcome.h"
#include "orvane/status_board.h"

// The agent's status line: the feed's state, the runs handled since Start,
// the runs that wait to upload, held uploads, runs refused since Start and
// the last run, for example
//   "Feed connected since 14:02; 3 runs since Start: 2 passed, 1 failed,
//    0 not run; 2 runs waiting to upload (oldest 14:02); last run: instance
//    4711 PASSED at 14:10"
// Times are local, hours and minutes, with the date in front when it is not
// today's.
namespace orvane::status {

using Clock = std::chrono::system_clock;

enum class FeedState { connecting, connected, reconnecting, stopped };

struct LastRun {
    std::string instance_id;
    RunStatus status = RunStatus::not_run;
    Clock::time_point time;
};

struct AgentStatus {
    FeedState feed = FeedState::connecting;
    Clock::time_point connected_since;        // connected
    std::chrono::milliseconds reconnect_in{};  // reconnecting: the wait left before the attempt
    int attempt = 1;                           // connecting, reconnecting: the coming attempt
    int passed = 0;
    int failed = 0;
    int not_run = 0;
    int not_applicable = 0;
    std::size_t waiting = 0;                       // runs not yet stored by the service
    std::optional<Clock::time_point> oldest_waiting;
    std::optional<long> held;                      // the status that holds every upload (401, 403)
    int refused = 0;                               // runs the service refused since Start
    std::optional<LastRun> last_run;
};

// The line for `status`; `now` decides whether a time needs its date.
std::string format_agent_status(const AgentStatus& status, Clock::time_point now = Clock::now());

// A reconnect wait in whole seconds as the status line gives it: rounded to
// the nearest second, as the feed's "Waiting 4.02 seconds" line rounds to
// hundredths, and never 0 while a wait lasts.
long long reconnect_seconds(std::chrono::milliseconds wait);

// Keeps the agent's status and publishes its line on every change. The feed
// session and the notification handling may call it from different threads.
class AgentStatusReporter {
public:
    explicit AgentStatusReporter(Publisher publisher);

    // The feed session is about to try to connect; attempt 1 is the first.
    void connecting(int attempt);
    // The feed is open; the first time also marks the job ready.
    void connected(Clock::time_point at = Clock::now());
    // The session waits `delay` before attempt `attempt`. The line then
    // counts the wait down, published again each time its number of seconds
    // drops, until the next change of state.
    void reconnecting(std::chrono::milliseconds delay, int attempt);
    // The session has ended for good.
    void stopped();
    // A notification was handled to its end with an uploaded run of `status`.
    void run_handled(std::string instance_id, RunStatus status,
                     Clock::time_point at = Clock::now());
    // `count` runs wait to upload, the oldest made at `oldest`.
    void uploads_waiting(std::size_t count, std::optional<Clock::time_point> oldest);
    // The service refuses the API token with `http_status`: uploads are held.
    void uploads_held(long http_status);
    // The service refused a run for good.
    void upload_refused();
    // The session's loop is alive (passed on to a watchdog, if any).
    void heartbeat() const;

    AgentStatus snapshot() const;

private:
    using SteadyClock = std::chrono::steady_clock;

    void publish_locked();
    // The countdown of reconnect waits, on a thread of its own.
    void count_down(const std::stop_token& stop);

    Publisher publisher_;
    mutable std::mutex mutex_;
    AgentStatus status_;
    std::condition_variable_any wait_changed_;
    SteadyClock::time_point reconnect_at_;
    std::uint64_t waits_ = 0;  // reconnect waits begun so far
    // Last: stopped and joined before the members it uses go.
    std::jthread countdown_;
};

}  // namespace orvane::status
