#pragma once

#include <chrono>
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

// A wait as the retry lines write it: "250 ms", "5 s", "1 min 20 s", "5 min".
std::string wait_text(std::chrono::milliseconds wait);
// A limit as the stall line writes it: "60 s" (or "500 ms").
std::string limit_text(std::chrono::milliseconds limit);

}  // namespace orvane::outbox::detail
