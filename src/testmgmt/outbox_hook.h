#pragma once

#include <functional>
#include <string_view>

namespace orvane::outbox::detail {

// Called with the name of each step of a durable write ("created", "body",
// "header", "synced", "renamed", "dir-synced"); empty unless a test sets it,
// to kill the process at each step.
extern std::function<void(std::string_view step)> write_step_hook;

}  // namespace orvane::outbox::detail
