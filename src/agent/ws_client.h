#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "orvane/wss_interface.h"
#include "trace.h"

namespace orvane::wss_interface {

// A TLS WebSocket client for one wss:// URL. All its work and every callback
// run on the thread that calls run_forever() (or close()).
class WebSocketClient {
public:
    struct Callbacks {
        std::function<void()> on_open;
        std::function<void(const std::string&)> on_message;
        // Receives the WebSocket* errors that end a connection, and every
        // std::exception that leaves on_message (the connection then goes on
        // reading). May throw; what it throws leaves run_forever().
        std::function<void(const std::exception&)> on_error;
        // After an open connection ended, except by a stop request.
        std::function<void()> on_close;
    };

    WebSocketClient(std::string url, Callbacks callbacks, SessionTimings timings);
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // Writes the handshake and one line per frame to standard error, the
    // masker applied to every text.
    void enable_trace(Masker masker);

    // Connects (TLS with the peer's certificate and host name verified against
    // OpenSSL's default trust), upgrades, and dispatches callbacks until the
    // connection ends. Returns true when an error ended it (after on_error),
    // false after a clean close by the server or a stop request. Exceptions
    // that the callbacks throw, other than on_message's std::exceptions, pass out.
    bool run_forever(const std::stop_token& stop);

    // Whether the last run_forever() got as far as an open connection.
    bool last_session_opened() const;

    // Sends a close frame if the connection is still open (waiting briefly
    // for the server's), then drops the connection. After run_forever().
    void close();

    // Queues one text frame; on_sent runs once it is written. Only from a
    // callback, while the connection is open; throws
    // WebSocketConnectionClosedException otherwise.
    void send(std::string text, std::function<void()> on_sent);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::wss_interface
