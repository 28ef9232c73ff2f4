/*
 * Turns a status board's callbacks into strings in one mutex-guarded list; the lambdas hold a bare
 * pointer to the listener, which must outlive them.
 */
#include "status_listener.h"

namespace orvane::test {

status::StatusCallbacks StatusListener::callbacks() {
    return {
        [this](const std::string& text) { add("text:" + text); },
        [this] { add("ready"); },
        [this] { add("beat"); },
    };
}

void StatusListener::add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
}

std::vector<std::string> StatusListener::heard() {
    // The copy is made under the lock, so callers can read it while events still arrive.
    std::lock_guard lock(mutex);
    return events;
}

}  // namespace orvane::test
