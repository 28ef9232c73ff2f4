#include "orvane/service_notifier.h"

// Windows: no service manager listens, so every call does nothing, as
// outside systemd on Linux.
namespace orvane::systemd {

bool notify_socket_set() { return false; }

std::optional<std::chrono::microseconds> watchdog_interval() { return std::nullopt; }

bool ServiceNotifier::ready() { return false; }

bool ServiceNotifier::status(std::string_view) { return false; }

bool ServiceNotifier::watchdog() { return false; }

bool ServiceNotifier::stopping() { return false; }

status::Subscription ServiceNotifier::follow(status::StatusBoard&) { return {}; }

}  // namespace orvane::systemd
