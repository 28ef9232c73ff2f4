#include "orvane/wss_interface.h"

#include <cmath>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "orvane/kestrun.h"
#include "orvane/logging.h"
#include "orvane/pt_api.h"
#include "orvane/stop.h"
#include "orvane/utils.h"
#include "trace.h"
#include "ws_client.h"

namespace orvane::wss_interface {
namespace {

const std::string& text_parameter(const ParameterSet& params, const std::string& name) {
    const ParamValue& value = params.at(name);
    if (const auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    throw std::invalid_argument("Parameter '" + name + "' must be a text (str), not " +
                                type_name(value));
}

// The wait before reconnecting after `failures` attempts in a row that did not
// open a session: none after the first, then doubling from backoff_first, with
// jitter, never above backoff_max.
std::chrono::milliseconds backoff_delay(int failures, const SessionTimings& timings,
                                        std::mt19937& rng) {
    if (failures <= 0) {
        return std::chrono::milliseconds(0);
    }
    double base = static_cast<double>(timings.backoff_first.count());
    const double cap = static_cast<double>(timings.backoff_max.count());
    for (int i = 1; i < failures && base < cap; ++i) {
        base *= 2;
    }
    base = std::min(base, cap);
    std::uniform_real_distribution<double> jitter(0.8, 1.2);
    return std::chrono::milliseconds(static_cast<long long>(std::min(cap, base * jitter(rng))));
}

}  // namespace

spdlog::logger& logger() {
    static auto instance = log::get_logger("wss_interface");
    return *instance;
}

WebSocketConnection::WebSocketConnection(ParameterSet params, std::stop_token stop,
                                         SessionTimings timings)
    : params_(std::move(params)), stop_(std::move(stop)), timings_(timings) {
    const std::string& host = text_parameter(params_, "wss_host");
    const std::string project = to_text(params_.at("projectId"));
    token_ = to_text(params_.at("accessToken"));
    wss_uri_ = utils::add_auth_to_URL(host, project, token_);

    WebSocketClient::Callbacks callbacks{
        [this] { on_open(); },
        [this](const std::string& message) { on_message(message); },
        [this](const std::exception& error) { on_error(error); },
        [this] { on_close(); },
    };
    ws_ = std::make_unique<WebSocketClient>(wss_uri_, std::move(callbacks), timings_);
    ws_->enable_trace(Masker(token_));

    text_parameter(params_, "api_url");
    client_ = std::make_unique<pt_api::PractitestClient>(params_, stop_);
}

WebSocketConnection::~WebSocketConnection() = default;

std::string WebSocketConnection::url_without_query() const {
    return wss_uri_.substr(0, wss_uri_.find_first_of("?#"));
}

void WebSocketConnection::run() {
    auto& log = logger();
    std::mt19937 rng(std::random_device{}());
    int failures = 0;
    for (;;) {
        const bool error = ws_->run_forever(stop_);
        if (!error || stop_.stop_requested()) {
            log.info("Interrupted...");
            return;
        }
        log.error("An error has occurred. Reconnecting...");
        if (ws_->last_session_opened()) {
            failures = 0;
        }
        const auto wait = backoff_delay(failures++, timings_, rng);
        if (wait.count() > 0) {
            log.info(fmt::format("Waiting {:.2f} seconds before reconnecting",
                                 static_cast<double>(wait.count()) / 1000.0));
            if (!sleep_for(stop_, wait)) {
                log.info("Interrupted...");
                return;
            }
        }
    }
}

void WebSocketConnection::close() {
    logger().info("Closing of websocket connection requested");
    ws_->close();
}

void WebSocketConnection::send(const nlohmann::ordered_json& mapping) {
    auto& log = logger();
    std::string text = mapping.dump(-1, ' ', true);
    log.info("Sending message to server");
    log.debug("Sending to server " + text);
    ws_->send(std::move(text), [] { logger().debug("Sending on websocket complete"); });
}

void WebSocketConnection::on_open() {
    logger().info("Websocket opened to server " + url_without_query());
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
        throw ExitRequest{1};
    }
    if (dynamic_cast<const WebSocketBadStatusException*>(&error)) {
        log.error("404 error from websocket. Please check the credentials are correct");
        log.error("Project ID = " + to_text(params_.at("projectId")));
        throw ExitRequest{1};
    }
    const std::string line = Masker(token_).apply(qualified_type_name(error) + ": " + error.what());
    log.error(line);
    write_trace("Error in the update-feed session:\n  " + line);
}

}  // namespace orvane::wss_interface
