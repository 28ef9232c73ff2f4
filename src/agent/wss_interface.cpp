#include "orvane/wss_interface.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "feed_session.h"
#include "orvane/agent_status.h"
#include "orvane/http.h"
#include "orvane/logging.h"
#include "orvane/notification_handler.h"
#include "orvane/run_sender.h"
#include "orvane/secrets.h"
#include "trace.h"

namespace orvane::wss_interface {

std::string add_auth_to_URL(std::string_view host, std::string_view project_id,
                            std::string_view token) {
    std::string url = host.find("//") != std::string_view::npos ? std::string(host)
                                                                 : "wss://" + std::string(host);
    std::string_view rest(url);
    const auto colon = rest.find(':');
    if (colon != std::string_view::npos && colon > 0 &&
        rest.substr(0, colon).find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
            std::string_view::npos) {
        rest.remove_prefix(colon + 1);
    }
    std::string_view netloc;
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        netloc = rest.substr(0, rest.find_first_of("/?#"));
    }
    const std::string base = "wss://" + std::string(netloc);
    const std::string path = "/ws/1/updates/" + std::string(project_id);
    const std::string query = "token=" + std::string(token);

    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> feed(curl_url(), &curl_url_cleanup);
    if (feed && curl_url_set(feed.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_set(feed.get(), CURLUPART_PATH, path.c_str(), CURLU_URLENCODE) == CURLUE_OK &&
        curl_url_set(feed.get(), CURLUPART_QUERY, query.c_str(), CURLU_URLENCODE | CURLU_APPENDQUERY) ==
            CURLUE_OK) {
        char* text = nullptr;
        if (curl_url_get(feed.get(), CURLUPART_URL, &text, 0) == CURLUE_OK) {
            const std::unique_ptr<char, decltype(&curl_free)> owned(text, &curl_free);
            return owned.get();
        }
    }
    // A network location no client could connect to: the URL only names it in
    // the error lines, but the token is encoded all the same.
    const std::unique_ptr<char, decltype(&curl_free)> encoded(
        curl_easy_escape(nullptr, token.data(), static_cast<int>(token.size())), &curl_free);
    return base + path + "?token=" + (encoded ? encoded.get() : "");
}

spdlog::logger& logger() {
    static auto instance = log::get_logger("wss_interface");
    return *instance;
}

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

    FeedSession::Callbacks callbacks{
        [this] { on_open(); },
        [this](std::string message) { on_message(std::move(message)); },
        [this](const std::exception& error) { on_error(error); },
        [this] { on_close(); },
    };
    session_ = std::make_unique<FeedSession>(feed_url_, std::move(callbacks), timings);
    session_->enable_trace();
    session_->report_to(status);

    if (!services.make_driver || !services.runs) {
        services = default_services(params_, handler_stop_.get_token(), status);
    }
    runs_ = services.runs;
    handler_ = std::make_unique<NotificationHandler>(params_, std::move(services),
                                                     handler_stop_.get_token(), status);
}

WebSocketConnection::~WebSocketConnection() {
    handler_stop_.request_stop();
    handler_.reset();
}

std::string WebSocketConnection::url_without_query() const {
    return feed_url_.substr(0, feed_url_.find_first_of("?#"));
}

void WebSocketConnection::run() {
    const std::string api_url = params_.get_text_form("api_url");
    try {
        outbox::check_api_url(api_url);
    } catch (const http::InvalidValueError& e) {
        logger().error("Could not connect to PractiTest server via API.");
        logger().error("Please check the API URL - " + api_url);
        throw ApiUnreachableException(e.what());
    }
    runs_->start();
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
                         session_stop_.request_stop();
                     }});
    FeedSession::End end{};
    try {
        end = session_->run(session_stop_.get_token());
    } catch (...) {
        handler_stop_.request_stop();
        handler_->join();
        throw;
    }
    if (end == FeedSession::End::closed_by_server) {
        drain_handler();
    } else {
        handler_->join();
    }
    {
        std::lock_guard lock(fatal_mutex_);
        if (handler_fatal_) {
            std::rethrow_exception(handler_fatal_);
        }
    }
    if (handler_->interrupted()) {
        throw Interrupted{};
    }
    logger().info("Interrupted...");
}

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
        while (!drained.wait_for(lock, heartbeat_interval_, [&done] { return done; })) {
            status_->heartbeat();
        }
    }
    drainer.join();
}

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

void WebSocketConnection::on_error(const std::exception& error) {
    auto& log = logger();
    if (dynamic_cast<const WebSocketAddressException*>(&error) ||
        dynamic_cast<const WebSocketUrlException*>(&error) ||
        std::string_view(error.what()) == "url is invalid") {
        log.error("Websocket URL " + url_without_query() + " could not be reached.");
        log.error("Please check the URL was entered correctly.");
        throw FeedUnreachableException(error.what());
    }
    if (const auto* refused = dynamic_cast<const WebSocketBadStatusException*>(&error)) {
        if (refused->unavailable()) {
            log.warn(fmt::format("Feed not available (HTTP {}), retrying", refused->status()));
            return;
        }
        log.error("404 error from websocket. Please check the credentials are correct");
        log.error("Project ID = " + params_.get_text_form("projectId"));
        throw FeedRefusedException(error.what());
    }
    report_failure(error);
}

void WebSocketConnection::report_failure(const std::exception& error) {
    const std::string line = qualified_type_name(error) + ": " + error.what();
    logger().error(line);
    write_trace("Error in the update-feed session:\n  " + line);
}

}  // namespace orvane::wss_interface
