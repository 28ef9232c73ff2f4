/*
 * Runs one update-feed session from start to end. The constructor wires a FeedSession to a
 * NotificationHandler: messages pass from the session through on_message() to the handler, and
 * errors come back through on_error() or the callbacks given in run(). run() starts the run sender
 * and the handler, blocks in the session, then winds the handler down and turns the outcome into a
 * return or an exception. Two internal stop sources let a fatal handler error end the session by
 * itself, while a stop from outside triggers both. finish_uploads() counts its deadline from the
 * stop time that run() records.
 */
#include "orvane/wss_interface.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "feed_session.h"
#include "feed_url.h"
#include "orvane/agent_status.h"
#include "orvane/http.h"
#include "orvane/logging.h"
#include "orvane/notification_handler.h"
#include "orvane/run_sender.h"
#include "orvane/secrets.h"
#include "trace.h"

namespace orvane::wss_interface {

const char* FeedError::type_name() const noexcept {
    // The names the error lines have always given each kind of failure.
    switch (cause_) {
        case Cause::url: return "WebSocketUrlException";
        case Cause::address: return "WebSocketAddressException";
        case Cause::network: return "WebSocketNetworkException";
        case Cause::tls: return "WebSocketSSLException";
        case Cause::lost: return "WebSocketConnectionClosedException";
        case Cause::timeout: return "WebSocketTimeoutException";
        case Cause::protocol: return "WebSocketProtocolException";
        case Cause::bad_status: return "WebSocketBadStatusException";
        // Falls through to the general name below, which also covers a value outside the enum.
        case Cause::other: break;
    }
    return "WebSocketException";
}

// The static is made at the first call, so the logger is created after a sink factory that the
// program sets at its start.
spdlog::logger& logger() {
    static auto instance = log::get_logger("wss_interface");
    return *instance;
}

// Passes empty services, which makes the other constructor build the default ones.
WebSocketConnection::WebSocketConnection(ParameterSet params, std::stop_token stop,
                                         SessionTimings timings,
                                         status::AgentStatusReporter* status)
    : WebSocketConnection(std::move(params), std::move(stop), timings, HandlerServices{},
                          status) {}

WebSocketConnection::WebSocketConnection(ParameterSet params, std::stop_token stop,
                                         SessionTimings timings, HandlerServices services,
                                         status::AgentStatusReporter* status)
    : params_(std::move(params)),
      stop_(std::move(stop)),
      status_(status),
      heartbeat_interval_(timings.heartbeat_interval) {
    const std::string& host = params_.get_text("wss_host");
    const std::string project = params_.get_text_form("projectId");
    token_ = params_.get_text_form("accessToken");
    // A secret whatever the layout says of its row.
    secrets::add(token_);
    feed_url_ = add_auth_to_URL(host, project, token_);

    // The callbacks capture this, and on_message() needs handler_, which is created further down,
    // so no message may be delivered before the constructor ends.
    FeedSession::Callbacks callbacks{
        [this] { on_open(); },
        [this](std::string message) { on_message(std::move(message)); },
        [this](const FeedError& error) { on_error(error); },
        [this] { on_close(); },
    };
    session_ = std::make_unique<FeedSession>(feed_url_, std::move(callbacks), timings);
    session_->enable_trace();
    session_->report_to(status);

    // If either part is missing, the whole set is replaced by the defaults, including a part that
    // the caller did give.
    if (!services.make_driver || !services.runs) {
        services = default_services(params_, handler_stop_.get_token(), status);
    }
    // Has to be copied before services is moved into the handler; run() and finish_uploads() use
    // it later.
    runs_ = services.runs;
    handler_ = std::make_unique<NotificationHandler>(params_, std::move(services),
                                                     handler_stop_.get_token(), status);
}

// The handler goes before the other members because the callbacks it got in run() use the mutex,
// the stored exception and the session's stop source.
WebSocketConnection::~WebSocketConnection() {
    handler_stop_.request_stop();
    handler_.reset();
}

std::string WebSocketConnection::url_without_query() const {
    return feed_url_.substr(0, feed_url_.find_first_of("?#"));
}

void WebSocketConnection::run() {
    const std::string api_url = params_.get_text_form("api_url");
    // Checked before anything is started, so this failure leaves nothing to wind down.
    try {
        outbox::check_api_url(api_url);
    } catch (const http::InvalidValueError& e) {
        logger().error("Could not connect to PractiTest server via API.");
        logger().error("Please check the API URL - " + api_url);
        throw ApiUnreachableException(e.what());
    }
    runs_->start();
    // If a stop was already requested, this runs at once, and the handler and session start with
    // stopped tokens. The time is stored first, so it is in place before either of them reacts.
    std::stop_callback stop_all(stop_, [this] {
        stop_requested_at_.store(std::chrono::steady_clock::now().time_since_epoch().count());
        handler_stop_.request_stop();
        session_stop_.request_stop();
    });
    handler_->start({[this](const std::exception& error) { report_failure(error); },
                     [this](std::exception_ptr fatal) {
                         {
                             std::lock_guard lock(fatal_mutex_);
                             handler_fatal_ = std::move(fatal);
                         }
                         // Outside the lock, because request_stop() runs registered stop callbacks
                         // on this thread.
                         session_stop_.request_stop();
                     }});
    FeedSession::End end{};
    try {
        end = session_->run(session_stop_.get_token());
    } catch (...) {
        // An exception from on_error() arrives here. The handler must be stopped and joined before
        // it passes on, and it takes precedence over a stored handler error.
        handler_stop_.request_stop();
        handler_->join();
        throw;
    }
    // When the server closed the connection, the messages already received are still worked
    // through; after another end the handler is just waited for.
    if (end == FeedSession::End::closed_by_server) {
        drain_handler();
    } else {
        handler_->join();
    }
    {
        std::lock_guard lock(fatal_mutex_);
        // Tested before interrupted(), so a fatal handler error wins over a plain interruption.
        if (handler_fatal_) {
            std::rethrow_exception(handler_fatal_);
        }
    }
    if (handler_->interrupted()) {
        throw Interrupted{};
    }
    logger().info("Interrupted...");
}

// Waits until the handler has drained. With a status reporter the drain moves to a helper thread,
// so that this one can keep sending heartbeats during a long drain.
void WebSocketConnection::drain_handler() {
    if (status_ == nullptr) {
        handler_->drain();
        return;
    }
    std::mutex mutex;
    std::condition_variable drained;
    bool done = false;
    std::thread drainer([&] {
        handler_->drain();
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        drained.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        // The predicate's result is returned, so the body runs on a timeout with the drain
        // unfinished, not on a spurious wakeup.
        while (!drained.wait_for(lock, heartbeat_interval_, [&done] { return done; })) {
            status_->heartbeat();
        }
    }
    drainer.join();
}

// Returns how many runs still wait. Zero in stop_requested_at_ means no stop came. After a stop at
// 100 s and a call at 103 s, the deadline is 100 s plus STOP_UPLOAD_TIME, so the 3 s of winding
// down count against it.
std::size_t WebSocketConnection::finish_uploads() {
    using namespace std::chrono;
    const auto stopped_at = stop_requested_at_.load();
    const auto deadline = stopped_at != 0
                              ? steady_clock::time_point(steady_clock::duration(stopped_at)) + STOP_UPLOAD_TIME
                              : steady_clock::now() + END_UPLOAD_TIME;
    const std::size_t waiting = runs_->finish(deadline);
    if (waiting == 1) {
        logger().warn("1 run waits to upload; it is sent at the next Start");
    } else if (waiting > 1) {
        logger().warn(fmt::format("{} runs wait to upload; they are sent at the next Start", waiting));
    }
    return waiting;
}

void WebSocketConnection::close() {
    logger().info("Closing of websocket connection requested");
    session_->close();
}

void WebSocketConnection::on_open() {
    logger().info("Websocket opened to server " + url_without_query());
}

void WebSocketConnection::on_message(std::string message) {
    handler_->post(std::move(message));
}

void WebSocketConnection::on_close() {
    logger().info("Websocket connection closed");
}

// Throwing ends run() with that exception; returning leaves the next step to the session. Wrong
// addresses and refusals throw, while an unavailable feed and the remaining causes are only
// logged.
void WebSocketConnection::on_error(const FeedError& error) {
    auto& log = logger();
    switch (error.cause()) {
        case FeedError::Cause::url:
        case FeedError::Cause::address:
            log.error("Websocket URL " + url_without_query() + " could not be reached.");
            log.error("Please check the URL was entered correctly.");
            throw FeedUnreachableException(error.what());
        case FeedError::Cause::bad_status:
            if (error.unavailable()) {
                log.warn(fmt::format("Feed not available (HTTP {}), retrying", error.status()));
                return;
            }
            log.error("404 error from websocket. Please check the credentials are correct");
            log.error("Project ID = " + params_.get_text_form("projectId"));
            throw FeedRefusedException(error.what());
        default:
            report_failure(error);
    }
}

// Shared by on_error() and the handler's failure callback, so both kinds of error get the same
// "type: text" line in the log and the trace.
void WebSocketConnection::report_failure(const std::exception& error) {
    const std::string line = qualified_type_name(error) + ": " + error.what();
    logger().error(line);
    write_trace("Error in the update-feed session:\n  " + line);
}

}  // namespace orvane::wss_interface
