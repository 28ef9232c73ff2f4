#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace orvane::outbox::detail {

// Called with the name of each step of a durable write ("created", "body",
// "header", "synced", "renamed", "dir-synced"); empty unless a test sets it,
// to kill the process at each step.
extern std::function<void(std::string_view step)> write_step_hook;

// Logs WARNING "Outbox entry {file} is damaged ({reason}); it is not sent",
// once per file and process.
void warn_damaged(const std::filesystem::path& file, const std::string& reason);

}  // namespace orvane::outbox::detail
