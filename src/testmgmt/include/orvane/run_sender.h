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
//   2xx                                  stored: the entry goes; INFO
//                                        "Results have been uploaded for
//                                        test {test_id}"
//   connection refused or reset, a name
//   that does not resolve, a connect or
//   transfer stall, a TLS or proxy
//   failure, any other transfer failure,
//   408, 429, 5xx                        kept; sent again after a backoff
//                                        (first, doubling to max, +-20%
//                                        jitter; a Retry-After replaces it),
//                                        for as long as it takes; the entry
//                                        at the head holds back those after
//                                        it. One WARNING per attempt: "The
//                                        upload of instance {id} failed
//                                        ({reason}); retrying in {wait}", or
//                                        "... stalled for {stall}; ..."
//                                        ({wait} "5 s", "1 min 20 s";
//                                        {stall} "60 s"; {reason} "HTTP 502"
//                                        or the connection failure's text)
//   401, 403                             every upload is held until the next
//                                        start with another sender (two
//                                        ERROR lines, events.held)
//   an API URL that cannot be used       held as well (one ERROR line, no
//                                        event)
//   any other status (3xx left after
//   redirects, other 4xx)                moved to refused/ with the answer
//                                        beside it; ERROR "POST request to
//                                        {url} failed, status code {status}"
//                                        and ERROR "PractiTest refused the
//                                        run of instance {id} ({status}):
//                                        {body}; it is kept in {path}"
//
// Just before the last bytes of a body go to the connection the entry is
// marked sent (Outbox::mark_sent); an answer of any status takes the mark
// away. An entry sent again while marked logs, once, WARNING "The run of
// instance {id} may be stored twice: it is sent again after its whole body
// went out without an answer". An entry whose file cannot be read as its
// header says is dropped from the queue (it stays on disk) with the damaged
// WARNING of Outbox::waiting. Every line goes to the pt_api logger.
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

// What the sender tells its owner. Each may be empty. They run on the
// sender's thread, and `waiting` also on the thread that calls start(),
// submit() or submit_in_memory(); no two calls overlap. They must not call
// submit() or submit_in_memory().
struct SenderEvents {
    // The service stored the run (after "Results have been uploaded for test
    // {test_id}" is logged).
    std::function<void(const EntryMeta& meta)> stored;
    // The number of runs that wait and the time the oldest was made; told at
    // start() and after every change.
    std::function<void(std::size_t waiting, std::optional<Clock::time_point> oldest)> waiting;
    // The service refuses the token: sending is held. `status` is 401 or 403.
    std::function<void(long status)> held;
    // An entry was refused for good and moved aside.
    std::function<void(const EntryMeta& meta, long status)> refused;
};

// Throws http::InvalidValueError when `api_url` (without the "/" at its ends,
// as requests use it) has no scheme or no host, or a scheme other than http
// and https.
void check_api_url(const std::string& api_url);

class RunSender {
public:
    // Sends the entries of `outbox` whose project and API URL (compared
    // without the "/" at its ends) are those of `settings`; the others stay,
    // and one WARNING counts them ("{n} runs in the outbox belong to another
    // project or API URL; they stay there"). Requests go to the API URL
    // without those "/", followed by "/projects/{project_id}/runs.json", with
    // Basic authentication and "Content-type: application/json". `stop` ends
    // the thread, a wait or a transfer within a second; entries stay on disk.
    RunSender(Outbox& outbox, SenderSettings settings, SenderEvents events = {},
              SenderTimings timings = {}, std::stop_token stop = {});
    // Ends the thread (as a stop does) and waits for it.
    ~RunSender();
    RunSender(const RunSender&) = delete;
    RunSender& operator=(const RunSender&) = delete;

    // Reads what waits on disk (on the calling thread), then starts the
    // thread, which sends it first. Later calls do nothing. Throws
    // std::system_error when the outbox folder cannot be listed.
    void start();
    // An entry just written (of this sender's project and API URL): sent
    // after those before it. An entry that waits already is not added again.
    void submit(Entry entry);
    // A run whose entry could not be written: its body is built now (logged
    // as Outbox::write_run logs) and sent from memory, with the same retries,
    // and lost only if the process ends first; a refusal is logged, not kept.
    // Throws std::system_error when an attachment cannot be read.
    void submit_in_memory(const EntryMeta& meta, const RunOutcome& outcome);
    // Runs not yet stored (on disk and in memory).
    std::size_t waiting() const;
    // Waits until nothing waits, the sender is held or stopped, or `timeout`
    // passed. Returns whether nothing waits.
    bool wait_idle(std::chrono::milliseconds timeout);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::outbox
