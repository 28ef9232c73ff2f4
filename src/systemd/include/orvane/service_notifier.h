#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string_view>

#include "orvane/status_board.h"

// Tells systemd how a service started with Type=notify is doing (sd_notify).
// Outside systemd (no NOTIFY_SOCKET in the environment) every call does nothing.
namespace orvane::systemd {

// True when a service manager listens for notifications.
bool notify_socket_set();

// How often WATCHDOG=1 should be sent: half the unit's WatchdogSec, when the
// watchdog is on for this process; nullopt otherwise.
std::optional<std::chrono::microseconds> watchdog_interval();

// Safe to use from any thread. Each call returns whether a message was sent.
class ServiceNotifier {
public:
    // READY=1, the first time only: the service has started.
    bool ready();
    // STATUS=: the line that `systemctl status` shows. Line breaks and other
    // control characters become blanks, as the protocol is line-based.
    bool status(std::string_view text);
    // WATCHDOG=1: the service's main loop is alive.
    bool watchdog();
    // STOPPING=1: the service is shutting down.
    bool stopping();

    // Passes the board's line on as STATUS=, its readiness as READY=1 and its
    // heartbeats as WATCHDOG=1, until the subscription ends. The notifier
    // must outlive the subscription.
    [[nodiscard]] status::Subscription follow(status::StatusBoard& board);

private:
    std::atomic<bool> ready_sent_{false};
};

}  // namespace orvane::systemd
