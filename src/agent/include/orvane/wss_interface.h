#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "orvane/errors.h"
#include "orvane/parameter_set.h"
#include "orvane/run_outcome.h"

namespace orvane::kestrun {
class Kestrun;
}
namespace orvane::pt_api {
class PractitestClient;
}

// Module `wss_interface`: the session with a project's update feed and the
// handling of its notifications. Boost-free on purpose: the dialog may include it.
namespace orvane::wss_interface {

// The module's logger ("wss_interface"), created on first use.
spdlog::logger& logger();

// The production web host of the service; a notification's entity_url must contain it.
inline constexpr std::string_view PRACTITEST_URL_START = "prod.practitest.com";

// The automation fields a script run needs, checked in this order.
inline constexpr std::array<std::string_view, 5> REQUIRED_KEY_LIST = {
    "type", "SUT-name", "suite_path", "machine-name", "script_name"};

// A notification or automation fields that cannot be used, or a failed driver step.
ORVANE_DECLARE_ERROR(WSSReqNotValidException, Error, "wss_interface");

// Errors of the WebSocket client (module "websocket"), handed to on_error.
ORVANE_DECLARE_ERROR(WebSocketException, Error, "websocket");
// The feed URL cannot be used; the text is "url is invalid".
ORVANE_DECLARE_ERROR(WebSocketUrlException, WebSocketException, "websocket");
// The feed's host name cannot be resolved.
ORVANE_DECLARE_ERROR(WebSocketAddressException, WebSocketException, "websocket");
// The connection could not be made (refused, unreachable, timed out).
ORVANE_DECLARE_ERROR(WebSocketNetworkException, WebSocketException, "websocket");
// The TLS handshake or the certificate check failed.
ORVANE_DECLARE_ERROR(WebSocketSSLException, WebSocketException, "websocket");
// The connection broke off without a close handshake.
ORVANE_DECLARE_ERROR(WebSocketConnectionClosedException, WebSocketException, "websocket");
// Nothing arrived from the server for the idle time, pings included.
ORVANE_DECLARE_ERROR(WebSocketTimeoutException, WebSocketException, "websocket");
// The server broke the WebSocket protocol.
ORVANE_DECLARE_ERROR(WebSocketProtocolException, WebSocketException, "websocket");

// The server answered the upgrade request with a status other than 101.
class WebSocketBadStatusException : public WebSocketException {
public:
    WebSocketBadStatusException(int status, const std::string& message)
        : WebSocketException(message), status_(status) {}
    int status() const noexcept { return status_; }
    const char* type_name() const noexcept override { return "WebSocketBadStatusException"; }
    const char* module_name() const noexcept override { return "websocket"; }

private:
    int status_;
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
    // Reconnect waits after the first (immediate) retry: first, doubling, capped.
    std::chrono::milliseconds backoff_first{std::chrono::seconds(1)};
    std::chrono::milliseconds backoff_max{std::chrono::seconds(60)};
};

class WebSocketClient;

// The session with the update feed. Everything, callbacks included, runs on
// the thread that calls run(); only the stop request comes from elsewhere.
class WebSocketConnection {
public:
    // Reads wss_host, projectId, accessToken, then api_url, email, accessToken.
    // Throws MissingParameterError for a missing one and std::invalid_argument
    // when wss_host or api_url is not a text. Makes no connection. `stop` ends
    // every wait of the session, of the driver client and of the REST client.
    explicit WebSocketConnection(ParameterSet params, std::stop_token stop = {},
                                 SessionTimings timings = {});
    virtual ~WebSocketConnection();
    WebSocketConnection(const WebSocketConnection&) = delete;
    WebSocketConnection& operator=(const WebSocketConnection&) = delete;

    // Keeps the feed session open, reconnecting after errors, until the
    // server closes it cleanly or a stop is requested ("Interrupted...").
    // Lets ExitRequest (fatal errors) and Interrupted (a stop during a
    // notification's handling) pass.
    void run();
    // Closes the connection. Only after run() has returned or thrown.
    void close();
    // Sends the mapping as one compact, ASCII-only JSON text frame.
    // Only from inside a callback, while the session is open.
    void send(const nlohmann::ordered_json& mapping);

    virtual void on_open();
    virtual void on_message(const std::string& message);
    // May throw ExitRequest{1} for a fatal error.
    virtual void on_error(const std::exception& error);
    virtual void on_close();

    // The feed URL, with the token: never log it whole.
    const std::string& WSS_URI() const { return wss_uri_; }
    // The feed URL without its query (which carries the token).
    std::string url_without_query() const;

private:
    RunOutcome run_kestrun_stage(const nlohmann::json& automation,
                                 std::unique_ptr<kestrun::Kestrun>& driver);
    void upload_stage(std::int64_t instance_id, const std::string& test_id,
                      const RunOutcome& outcome);
    // Logs a failure that left on_message as on_error logs an error.
    void report_failure(const std::exception& error);

    ParameterSet params_;
    std::stop_token stop_;
    SessionTimings timings_;
    std::string wss_uri_;
    std::string token_;
    std::unique_ptr<WebSocketClient> ws_;
    std::unique_ptr<pt_api::PractitestClient> client_;
    bool opened_ = false;
};

// The member `key` of `mapping`. Throws WSSReqNotValidException
// "Could not find key '<key>'" when it is missing, and std::invalid_argument
// when `mapping` is not a JSON object.
const nlohmann::json& dict_safely_get(const nlohmann::json& mapping, const std::string& key);

// Throws WSSReqNotValidException "URL is not from Practitest" unless
// entity_url contains PRACTITEST_URL_START; std::invalid_argument when it is
// not a text.
void practitest_source_check(const nlohmann::json& form);

// Throws WSSReqNotValidException "Request is not of a test starting" unless
// kind is "test_started_notification".
void check_if_test_started(const nlohmann::json& form);

// Opens the session with suite_path, connects to SUT-name and runs
// script_name. Throws WSSReqNotValidException for a refused session or SUT;
// other failures of the driver client pass through.
RunOutcome do_kestrun_cmds(kestrun::Kestrun& driver, const nlohmann::json& automation);

// The instance ID of a notification: a JSON integer; a fractional number cut
// toward zero; a text holding a whole number with optional sign and blanks.
// Throws std::invalid_argument otherwise.
std::int64_t instance_id_from(const nlohmann::json& id);

}  // namespace orvane::wss_interface
