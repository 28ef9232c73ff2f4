/*
 * Turns run entries and in-flight records into JSON text and back, and checks on reading that a
 * file matches what it says of itself. header_text and record_text write; read_entry and
 * read_record parse through parse_object and member, which turn JSON errors into Damaged.
 * read_entry does not load the body as such: it reads at most MAX_HEADER bytes and reports where
 * the body begins and how long it is. Times are stored as whole microseconds, converted by to_us
 * and from_us.
 */
#include "outbox_format.h"

#ifdef _WIN32
#include "win_posix.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "unique_fd.h"

namespace orvane::outbox::detail {

namespace fs = std::filesystem;
using pt_api::detail::UniqueFd;

namespace {

// Fetches one required member. A missing one and one of the wrong type both end as Damaged with
// the member's name in the reason, so callers handle a single error type.
template <class T>
T member(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end()) {
        throw Damaged{std::string("the header has no ") + name};
    }
    try {
        return it->get<T>();
    } catch (const nlohmann::json::exception&) {
        throw Damaged{std::string("the header's ") + name + " is not valid"};
    }
}

nlohmann::json parse_object(const std::string& text, const char* what) {
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
        throw Damaged{std::string("the ") + what + " is not JSON"};
    }
    if (!value.is_object()) {
        throw Damaged{std::string("the ") + what + " is not a JSON object"};
    }
    return value;
}

}  // namespace

std::string dump(const nlohmann::ordered_json& value) {
    // Indent -1 keeps the text on one line, and the replace handler puts U+FFFD in place of
    // invalid UTF-8, where the default handler would throw.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::int64_t to_us(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

Clock::time_point from_us(std::int64_t us) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(us)));
}

std::int64_t next_time_us() {
    static std::mutex mutex;
    static std::int64_t last = 0;
    std::int64_t now = to_us(Clock::now());
    const std::lock_guard lock(mutex);
    // If the last result was 1000 and the clock now says 400, this gives 1001. It also covers two
    // threads that read the clock in one order and take the lock in the other.
    now = std::max(now, last + 1);
    last = now;
    return now;
}

std::string stamp(std::int64_t us) {
    const std::time_t seconds = static_cast<std::time_t>(us / 1'000'000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    // The microseconds are padded to six digits: 1500000 gives 19700101T000001.500000Z. Without
    // the padding, names within one second would not sort by time.
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d.%06lldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<long long>(us % 1'000'000));
    return text;
}

// The text ends without a line break; read_entry needs one after it, so whoever writes the entry
// must add it before the body.
std::string header_text(const EntryMeta& meta, std::uint64_t body_size) {
    nlohmann::ordered_json header;
    header["orvane_outbox"] = FORMAT;
    header["instance_id"] = meta.instance_id;
    header["test_id"] = meta.test_id;
    header["project_id"] = meta.project_id;
    header["api_url"] = meta.api_url;
    header["email"] = meta.email;
    header["created_us"] = to_us(meta.created);
    header["body_size"] = body_size;
    return dump(header);
}

Entry read_entry(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
        throw Damaged{std::string("it cannot be read: ") + std::generic_category().message(errno)};
    }
    std::string head(std::min<std::uint64_t>(MAX_HEADER, static_cast<std::uint64_t>(info.st_size)), '\0');
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = ::pread(fd.get(), head.data() + got, head.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw Damaged{std::string("it cannot be read: ") + std::generic_category().message(errno)};
        }
        // The file got shorter after fstat; head is cut to what was really read, and the checks
        // below judge that.
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    head.resize(got);
    // JSON escapes line breaks inside strings, so the first raw one ends the header. Blanks before
    // it do not disturb the parser.
    const auto end = head.find('\n');
    if (end == std::string::npos) {
        throw Damaged{"it has no header line"};
    }
    const auto header = parse_object(head.substr(0, end), "header");
    if (member<int>(header, "orvane_outbox") != FORMAT) {
        throw Damaged{"the header is of another format"};
    }
    Entry entry;
    entry.file = file;
    entry.meta.instance_id = member<std::int64_t>(header, "instance_id");
    entry.meta.test_id = member<std::string>(header, "test_id");
    entry.meta.project_id = member<std::string>(header, "project_id");
    entry.meta.api_url = member<std::string>(header, "api_url");
    entry.meta.email = member<std::string>(header, "email");
    entry.meta.created = from_us(member<std::int64_t>(header, "created_us"));
    entry.body_offset = end + 1;
    entry.body_size = member<std::uint64_t>(header, "body_size");
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // The first test keeps the unsigned subtraction from wrapping. With size 1000, body_size 900
    // and body_offset 128, 100 is less than 128, so the reason reads "cut short: 872 of 900 body
    // bytes".
    if (entry.body_size > size || size - entry.body_size < entry.body_offset) {
        throw Damaged{"cut short: " + std::to_string(size - std::min(size, entry.body_offset)) + " of " +
                      std::to_string(entry.body_size) + " body bytes"};
    }
    if (size - entry.body_size != entry.body_offset) {
        throw Damaged{"longer than its header says"};
    }
    std::error_code ec;
    entry.sent_before = fs::exists(fs::path(file.string() + std::string(SENT_SUFFIX)), ec);
    return entry;
}

std::string record_text(const InFlight& record) {
    nlohmann::ordered_json json;
    json["orvane_inflight"] = FORMAT;
    json["instance_id"] = record.instance_id;
    json["test_id"] = record.test_id;
    json["project_id"] = record.project_id;
    json["api_url"] = record.api_url;
    json["email"] = record.email;
    json["arrived_us"] = to_us(record.arrived);
    // read_record takes a missing started_us to mean that the script has not started, so it must
    // not be written for a queued record.
    if (!record.queued) {
        json["started_us"] = to_us(record.started);
    }
    return dump(json) + "\n";
}

InFlight read_record(const fs::path& file) {
    std::string text;
    {
        UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) {
            throw Damaged{std::string("it cannot be read: ") + std::generic_category().message(errno)};
        }
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw Damaged{std::string("it cannot be read: ") + std::generic_category().message(errno)};
            }
            // Bounds the memory a wrong file can take: text stops growing once it is past 65536
            // bytes, so it ends at 69632 at the most.
            if (n == 0 || text.size() > MAX_HEADER) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    const auto json = parse_object(text, "record");
    if (member<int>(json, "orvane_inflight") != FORMAT) {
        throw Damaged{"the record is of another format"};
    }
    InFlight record;
    record.file = file;
    record.instance_id = member<std::int64_t>(json, "instance_id");
    record.test_id = member<std::string>(json, "test_id");
    record.project_id = member<std::string>(json, "project_id");
    record.api_url = member<std::string>(json, "api_url");
    record.email = member<std::string>(json, "email");
    const bool has_arrived = json.contains("arrived_us");
    // Only arrived_us means queued; both members mean started. With started_us alone, the arrival
    // is set to the start below. With neither, member throws Damaged for started_us.
    record.queued = has_arrived && !json.contains("started_us");
    if (!record.queued) {
        record.started = from_us(member<std::int64_t>(json, "started_us"));
    }
    record.arrived = has_arrived ? from_us(member<std::int64_t>(json, "arrived_us")) : record.started;
    return record;
}

}  // namespace orvane::outbox::detail
