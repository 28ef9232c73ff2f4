#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvane/outbox.h"

// What the outbox's files hold: a run entry is one JSON header line, padded
// with blanks, and the run's request body; an in-flight record is one JSON
// object. Both carry their format's number.
namespace orvane::outbox::detail {

inline constexpr std::string_view ENTRY_SUFFIX = ".run";
inline constexpr std::string_view SENT_SUFFIX = ".sent";
inline constexpr std::string_view ANSWER_SUFFIX = ".answer";
inline constexpr std::string_view RECORD_SUFFIX = ".json";
inline constexpr const char* REFUSED = "refused";
inline constexpr const char* INFLIGHT = "inflight";
inline constexpr int FORMAT = 1;
// A header line longer than this is not a header.
inline constexpr std::size_t MAX_HEADER = 64 * 1024;

// An entry or record that cannot be used, and why.
struct Damaged {
    std::string reason;
};

std::string dump(const nlohmann::ordered_json& value);
std::int64_t to_us(Clock::time_point t);
Clock::time_point from_us(std::int64_t us);

// Now, in microseconds, later than any earlier call in this process: names
// made from it sort in the order of making even when the clock steps back.
std::int64_t next_time_us();

// "20240501T140203.123456Z": UTC, fixed width, so names sort by time.
std::string stamp(std::int64_t us);

std::string header_text(const EntryMeta& meta, std::uint64_t body_size);

// Reads an entry's header and checks the file holds the whole body; throws
// Damaged.
Entry read_entry(const std::filesystem::path& file);

// A record: "arrived_us" always, "started_us" once its script has started. A
// record without "arrived_us" was written before queued notifications were
// recorded; it is of a started script.
std::string record_text(const InFlight& record);
// Throws Damaged.
InFlight read_record(const std::filesystem::path& file);

}  // namespace orvane::outbox::detail
