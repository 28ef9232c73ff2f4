/*
 * Sends each state change to systemd as one sd_notify message and reports whether it went out. The
 * sending methods first check NOTIFY_SOCKET, so nothing goes out when it is unset or empty.
 * follow() hands the board three callbacks that call these same methods, drop their results and
 * hold this notifier's address.
 */
#include "orvane/service_notifier.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include <systemd/sd-daemon.h>

namespace orvane::systemd {
namespace {

bool send(const std::string& state) {
    // sd_notify returns 0 when NOTIFY_SOCKET is unset and < 0 on failure.
    return sd_notify(0, state.c_str()) > 0;
}

}  // namespace

bool notify_socket_set() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && *socket != '\0';
}

std::optional<std::chrono::microseconds> watchdog_interval() {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) {
        return std::nullopt;
    }
    return std::chrono::microseconds(usec / 2);
}

bool ServiceNotifier::ready() {
    // The socket test comes first, so a call without a socket leaves the flag clear; exchange()
    // lets one of several racing threads through.
    if (!notify_socket_set() || ready_sent_.exchange(true)) {
        return false;
    }
    return send("READY=1");
}

bool ServiceNotifier::status(std::string_view text) {
    if (!notify_socket_set()) {
        return false;
    }
    std::string state = "STATUS=";
    for (const char ch : text) {
        // Without the cast, bytes from 0x80 up (UTF-8 text) could compare as negative and become
        // blanks.
        const auto c = static_cast<unsigned char>(ch);
        state += (c < 0x20 || c == 0x7F) ? ' ' : ch;
    }
    return send(state);
}

bool ServiceNotifier::watchdog() {
    return notify_socket_set() && send("WATCHDOG=1");
}

bool ServiceNotifier::stopping() {
    return notify_socket_set() && send("STOPPING=1");
}

status::Subscription ServiceNotifier::follow(status::StatusBoard& board) {
    return board.subscribe({
        [this](const std::string& text) { status(text); },
        [this] { ready(); },
        [this] { watchdog(); },
    });
}

}  // namespace orvane::systemd
