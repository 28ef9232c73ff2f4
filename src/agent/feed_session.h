#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "orvane/agent_status.h"
#include "orvane/wss_interface.h"
#include "trace.h"

namespace orvane::wss_interface {

// The longest feed message that is read, 16 MiB. The service's notifications
// are a few kilobytes: a longer message is dropped, not held in memory.
inline constexpr std::size_t MESSAGE_LIMIT = 16 * 1024 * 1024;

// The connection to the update feed over TLS WebSocket, for one wss:// URL:
// reads every frame, answers the server's pings and sends its own, notices a
// dead link, and reconnects after errors. All its work and every callback
// run on the thread that calls run() (or close()), in one event loop that
// also beats every heartbeat_interval while run() lasts: while connecting,
// while connected and while waiting to reconnect.
class FeedSession {
public:
    struct Callbacks {
        std::function<void()> on_open;
        // One received text; it must return quickly, the feed waits meanwhile.
        std::function<void(std::string)> on_message;
        // Receives the error that ended a connection attempt. May throw; what
        // it throws leaves run().
        std::function<void(const FeedError&)> on_error;
        // After an open connection ended, except by a stop request.
        std::function<void()> on_close;
    };

    enum class End { closed_by_server, stopped };

    FeedSession(std::string url, Callbacks callbacks, SessionTimings timings);
    ~FeedSession();
    FeedSession(const FeedSession&) = delete;
    FeedSession& operator=(const FeedSession&) = delete;

    // Writes the handshake and one line per frame to standard error.
    void enable_trace();

    // Reports the feed's state and the loop's heartbeats to `status` (none:
    // nullptr), which must outlive run(). Before run().
    void report_to(status::AgentStatusReporter* status);

    // Connects (TLS with the peer's certificate and host name verified against
    // OpenSSL's default trust), upgrades and reads, again after every error
    // ("An error has occurred. Reconnecting...") after the wait that
    // reconnect_delay gives ("Waiting {s} seconds before reconnecting"). A
    // message longer than MESSAGE_LIMIT is dropped with an ERROR line, and
    // the feed is read on. Returns when the server closes cleanly or `stop`
    // is requested. Exceptions that the callbacks throw pass out.
    End run(const std::stop_token& stop);

    // Sends a close frame if the connection is still open (waiting briefly
    // for the server's), then drops the connection. After run().
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::wss_interface
