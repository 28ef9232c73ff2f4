#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "orvane/errors.h"
#include "orvane/parameter_set.h"
#include "orvane/run_outcome.h"

namespace orvane::status {
class AgentStatusReporter;
}

// Module `wss_interface`: the session with a project's update feed and the
// handling of its notifications. Boost-free on purpose: the dialog may include it.
namespace orvane::wss_interface {

// The module's logger ("wss_interface"), created on first use.
spdlog::logger& logger();

// A notification or automation fields that cannot be used, or a failed driver step.
ORVANE_DECLARE_ERROR(WSSReqNotValidException, Error, "wss_interface");

// A failure after which the agent must end with exit status 1; its lines are
// logged where it is raised. Only the agent's entry turns it into the end of
// the program.
ORVANE_DECLARE_ERROR(FatalAgentException, Error, "wss_interface");
// The feed URL cannot be used, or its host name cannot be resolved.
ORVANE_DECLARE_ERROR(FeedUnreachableException, FatalAgentException, "wss_interface");
// The feed refused the handshake with a status that is no outage.
ORVANE_DECLARE_ERROR(FeedRefusedException, FatalAgentException, "wss_interface");
// The API URL cannot be used (no scheme or no host): found when the agent starts.
ORVANE_DECLARE_ERROR(ApiUnreachableException, FatalAgentException, "wss_interface");

// An error of the update feed's WebSocket client (module "websocket"), handed
// to on_error. Its cause says what failed; log lines name it by the cause, as
// "websocket.WebSocketSSLException" and the like.
class FeedError : public Error {
public:
    enum class Cause {
        url,         // the feed URL cannot be used; the text is "url is invalid"
        address,     // the feed's host name cannot be resolved
        network,     // the connection could not be made (refused, unreachable)
        tls,         // the TLS handshake or the certificate check failed
        lost,        // the connection broke off, or the service closed it for a fault
        timeout,     // a step took too long, or the server fell silent
        protocol,    // the server broke the WebSocket protocol
        bad_status,  // the server answered the upgrade request with a status other than 101
        other,
    };

    FeedError(Cause cause, const std::string& message) : Error(message), cause_(cause) {}
    // A refused upgrade (Cause::bad_status), with the wait its Retry-After asked for.
    FeedError(int status, const std::string& message,
              std::optional<std::chrono::seconds> retry_after = std::nullopt)
        : Error(message), cause_(Cause::bad_status), status_(status), retry_after_(retry_after) {}

    Cause cause() const noexcept { return cause_; }
    // The refusing status of a bad_status error; 0 otherwise.
    int status() const noexcept { return status_; }
    // The wait the server's Retry-After header asks for, if it sent one.
    std::optional<std::chrono::seconds> retry_after() const noexcept { return retry_after_; }
    // A refusal with 429 or 5xx: the service is there but cannot take the client now.
    bool unavailable() const noexcept {
        return cause_ == Cause::bad_status && (status_ == 429 || (status_ >= 500 && status_ <= 599));
    }
    const char* type_name() const noexcept override;
    const char* module_name() const noexcept override { return "websocket"; }

private:
    Cause cause_;
    int status_ = 0;
    std::optional<std::chrono::seconds> retry_after_;
};

// Timings of the feed session. The defaults are the production values;
// tests shorten them.
struct SessionTimings {
    // A ping is sent this often while the session is open.
    std::chrono::milliseconds ping_interval{std::chrono::seconds(30)};
    // This long without any frame or pong from the server: the connection is lost.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(90)};
    // Time allowed for TCP connect, TLS handshake and WebSocket upgrade, each.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(60)};
    // Reconnect waits after the first (immediate) retry: first, doubling,
    // capped; the cap also bounds a Retry-After.
    std::chrono::milliseconds backoff_first{std::chrono::seconds(1)};
    std::chrono::milliseconds backoff_max{std::chrono::seconds(60)};
    // The feed loop reports that it is alive this often (a service manager's
    // watchdog expects it well within its own interval).
    std::chrono::milliseconds heartbeat_interval{std::chrono::seconds(30)};
};

class FeedSession;
class NotificationHandler;
class RunKeeper;
struct HandlerServices;

// How long runs may still upload after a stop request: a stop takes at most
// 2 s in all, and the sender needs up to a second to end a transfer.
inline constexpr std::chrono::milliseconds STOP_UPLOAD_TIME{800};
// How long runs may still upload when the session ended otherwise.
inline constexpr std::chrono::milliseconds END_UPLOAD_TIME{2000};

// The session with the update feed: a FeedSession that reads the feed on the
// thread that calls run(), and a NotificationHandler that handles the received
// texts on a thread of its own, one at a time, in arrival order.
class WebSocketConnection {
public:
    // Reads wss_host, projectId, accessToken, then (through the default
    // services) api_url, email, accessToken. Throws MissingParameterError for
    // a missing one and std::invalid_argument when wss_host or api_url is not
    // a text. Makes no connection. `stop` ends every wait of the session, of
    // the driver client and of the REST client. `services` replaces the
    // Kestrun and PractiTest clients (default: the real ones). `status`, if
    // given, hears the feed's state, its heartbeats and every uploaded run;
    // it must outlive the connection.
    explicit WebSocketConnection(ParameterSet params, std::stop_token stop = {},
                                 SessionTimings timings = {},
                                 status::AgentStatusReporter* status = nullptr);
    WebSocketConnection(ParameterSet params, std::stop_token stop, SessionTimings timings,
                        HandlerServices services, status::AgentStatusReporter* status = nullptr);
    ~WebSocketConnection();
    WebSocketConnection(const WebSocketConnection&) = delete;
    WebSocketConnection& operator=(const WebSocketConnection&) = delete;

    // Checks api_url first: one that cannot be used logs "Could not connect to
    // PractiTest server via API." and "Please check the API URL - {api_url}"
    // and throws ApiUnreachableException. Then the keeper of the runs starts
    // (runs left by an earlier process are sent first).
    // Keeps the feed session open, reconnecting after errors, until the
    // server closes it cleanly (the texts received until then are handled to
    // the end first) or a stop is requested ("Interrupted..."). Throws
    // FatalAgentException after a fatal error, and Interrupted when the stop
    // cut a notification's handling short. Call once.
    void run();
    // Closes the connection. Only after run() has returned or thrown.
    void close();
    // After run(): lets the runs that wait upload for a little while (until
    // STOP_UPLOAD_TIME after a stop request, else for END_UPLOAD_TIME), then
    // ends their sender; what still waits stays in the outbox for the next
    // start and is counted in one WARNING "{n} runs wait to upload; they are
    // sent at the next Start". Returns that number.
    std::size_t finish_uploads();

    // The feed's callbacks, called by the FeedSession on run()'s thread.
    void on_open();
    // Queues the text for the handler thread.
    void on_message(std::string message);
    // Throws FatalAgentException for a fatal error.
    void on_error(const FeedError& error);
    void on_close();

    // The feed URL without its query (which carries the token).
    std::string url_without_query() const;

private:
    // A failure that left the handling of a notification: logged as on_error logs an error.
    void report_failure(const std::exception& error);
    // Lets the handler finish the queued texts after the feed closed, with
    // heartbeats meanwhile: the job is still at work.
    void drain_handler();

    ParameterSet params_;
    std::stop_token stop_;
    status::AgentStatusReporter* status_;
    std::chrono::milliseconds heartbeat_interval_;
    // Requested by the job's stop, and by a fatal error of either side.
    std::stop_source handler_stop_;
    std::stop_source session_stop_;
    std::string feed_url_;
    std::string token_;
    std::unique_ptr<FeedSession> session_;
    std::unique_ptr<NotificationHandler> handler_;
    std::mutex fatal_mutex_;
    std::exception_ptr handler_fatal_;
    std::shared_ptr<RunKeeper> runs_;
    // When the job's stop was requested (steady clock ticks; 0: not yet).
    std::atomic<std::chrono::steady_clock::rep> stop_requested_at_{0};
};

}  // namespace orvane::wss_interface
