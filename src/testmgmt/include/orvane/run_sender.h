#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "orvane/outbox.h"

// Sends the outbox's runs to the service, one at a time, oldest first, on a
// thread of its own, beside the notification handling. An entry leaves the
// outbox only when the service answers 2xx, or moves to refused/ when it
// answers with a status that a retry cannot change.
//
//   2xx                                  stored: the entry goes
//   connection refused or reset, a name
//   that does not resolve, a connect or
//   transfer stall, 408, 429, 5xx        kept; sent again after a backoff
//                                        (first, doubling to max, with
//                                        jitter; Retry-After honoured), for
//                                        as long as it takes
//   401, 403                             every upload is held until the next
//                                        start with another sender
//   any other status                     moved to refused/, one ERROR line
namespace orvane::outbox {

struct SenderSettings {
    std::string api_url;  // as entered; checked by check_api_url
    std::string email;
    std::string access_token;
    std::string project_id;
};

struct SenderTimings {
    std::chrono::milliseconds backoff_first{std::chrono::seconds(5)};
    std::chrono::milliseconds backoff_max{std::chrono::minutes(5)};
    // An attempt that moves no byte for this long has stalled.
    std::chrono::milliseconds stall{std::chrono::seconds(60)};
    std::chrono::milliseconds connect{std::chrono::seconds(30)};
};

// What the sender tells its owner. Each may be empty; they run on the
// sender's thread.
struct SenderEvents {
    // The service stored the run (after "Results have been uploaded for test
    // {test_id}" is logged).
    std::function<void(const EntryMeta& meta)> stored;
    // The number of runs that wait and the time the oldest was made.
    std::function<void(std::size_t waiting, std::optional<Clock::time_point> oldest)> waiting;
    // The service refuses the token: sending is held. `status` is 401 or 403.
    std::function<void(long status)> held;
    // An entry was refused for good and moved aside.
    std::function<void(const EntryMeta& meta, long status)> refused;
};

// Throws http::InvalidValueError when `api_url` has no scheme or no host, or
// a scheme other than http and https.
void check_api_url(const std::string& api_url);

class RunSender {
public:
    // Sends the entries of `outbox` whose project and API URL are those of
    // `settings`; the others stay, and one WARNING counts them. `stop` ends
    // the thread within a second; entries stay on disk.
    RunSender(Outbox& outbox, SenderSettings settings, SenderEvents events = {},
              SenderTimings timings = {}, std::stop_token stop = {});
    // Ends the thread (as a stop does) and waits for it.
    ~RunSender();
    RunSender(const RunSender&) = delete;
    RunSender& operator=(const RunSender&) = delete;

    // Starts the thread, which first sends what waits on disk.
    void start();
    // An entry just written: sent after those before it.
    void submit(Entry entry);
    // A run whose entry could not be written: sent from memory, with the
    // same retries, and lost only if the process ends first.
    void submit_in_memory(const EntryMeta& meta, const RunOutcome& outcome);
    // Runs not yet stored (on disk and in memory).
    std::size_t waiting() const;
    // Waits until nothing waits, the sender is held, or `timeout` passed.
    // Returns whether nothing waits.
    bool wait_idle(std::chrono::milliseconds timeout);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::outbox
