/*
 * Hands out named spdlog loggers whose output passes through the masking of secrets, and keeps a
 * list of shared sinks that reach registered loggers as well as ones made later. get_logger gives
 * a logger a sink of its own, from the factory or else on stderr, and sets LineFormatter on it; a
 * shared sink keeps the level and formatter it came with. The factory and the list are guarded by
 * one mutex, which is released before any logger's sinks are changed.
 */
#include "orvane/logging.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "orvane/secrets.h"

namespace orvane::log {
namespace {

std::mutex factory_mutex;
SinkFactory sink_factory;
// Each shared sink and the masking sink that the loggers hold in its place.
struct SharedSink {
    // The pointer the caller passed in; adding and removing look the entry up by it.
    spdlog::sink_ptr sink;
    // Made once per entry, so that each logger holds the same pointer and removal can find it by
    // comparison.
    spdlog::sink_ptr masked;
};
std::vector<SharedSink> shared_sinks;  // guarded by factory_mutex

// Compares pointers, so a logger that already has the sink does not write its lines twice.
void attach(spdlog::logger& logger, const spdlog::sink_ptr& sink) {
    auto& sinks = logger.sinks();
    if (std::find(sinks.begin(), sinks.end(), sink) == sinks.end()) {
        sinks.push_back(sink);
    }
}

}  // namespace

void set_sink_factory(SinkFactory factory) {
    std::lock_guard lock(factory_mutex);
    sink_factory = std::move(factory);
}

// Trace has no name of its own and shows as DEBUG; a value such as off falls through to NOTSET.
const char* level_name(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "NOTSET";
    }
}

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    using namespace std::chrono;
    const auto since_epoch = msg.time.time_since_epoch();
    const auto secs = duration_cast<seconds>(since_epoch);
    // Cut, not rounded: 12.9999 s shows as ,999.
    const auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
    // The size test forces a conversion on the first line, whatever second the cache starts with.
    if (secs.count() != cached_second_ || cached_date_time_size_ == 0) {
        // Local time changes only between whole seconds; lines of the same
        // second share the conversion.
        const std::time_t t = static_cast<std::time_t>(secs.count());
        std::tm local{};
        localtime_r(&t, &local);
        // format_to_n stops writing at the buffer's end but returns the length of the whole text,
        // hence the min below.
        const auto end = fmt::format_to_n(cached_date_time_, sizeof cached_date_time_, "{:04}-{:02}-{:02} {:02}:{:02}:{:02}",
                                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                          local.tm_min, local.tm_sec);
        cached_date_time_size_ = std::min(end.size, sizeof cached_date_time_);
        cached_second_ = secs.count();
    }
    dest.append(cached_date_time_, cached_date_time_ + cached_date_time_size_);
    // Names are padded to the seven characters of WARNING, so INFO gets three spaces; CRITICAL has
    // eight and pushes its bar one column right.
    fmt::format_to(std::back_inserter(dest), ",{:03} | {:<7} | ", millis, level_name(msg.level));
    dest.append(msg.payload.begin(), msg.payload.end());
    dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const {
    return std::make_unique<LineFormatter>();
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
    auto logger = spdlog::get(name);
    if (!logger) {
        logger = std::make_shared<spdlog::logger>(name);
        // Registered before the shared list is copied: a sink added after the copy still reaches
        // this logger through apply_all, and attach drops the duplicate if both paths deliver it.
        spdlog::register_logger(logger);
    }
    logger->set_level(spdlog::level::debug);

    spdlog::sink_ptr sink;
    std::vector<SharedSink> shared;
    {
        // The factory runs with this mutex held, so it must not call back into functions here that
        // lock it.
        std::lock_guard lock(factory_mutex);
        if (sink_factory) {
            sink = sink_factory();
        }
        shared = shared_sinks;
    }
    // Reached without a factory and also when the factory returns null.
    if (!sink) {
        sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    }
    sink->set_level(spdlog::level::debug);
    sink->set_formatter(std::make_unique<LineFormatter>());
    logger->sinks().push_back(secrets::masked(std::move(sink)));
    for (const auto& extra : shared) {
        attach(*logger, extra.masked);
    }
    logger->flush_on(spdlog::level::debug);
    return logger;
}

void add_shared_sink(spdlog::sink_ptr sink) {
    spdlog::sink_ptr masked;
    {
        std::lock_guard lock(factory_mutex);
        if (std::any_of(shared_sinks.begin(), shared_sinks.end(),
                        [&sink](const SharedSink& shared) { return shared.sink == sink; })) {
            return;
        }
        masked = secrets::masked(sink);
        shared_sinks.push_back({std::move(sink), masked});
    }
    // The list already holds the sink here, so a logger created from now on finds it there.
    spdlog::apply_all([&masked](const std::shared_ptr<spdlog::logger>& logger) { attach(*logger, masked); });
}

void remove_shared_sink(const spdlog::sink_ptr& sink) {
    spdlog::sink_ptr masked;
    {
        std::lock_guard lock(factory_mutex);
        const auto it = std::find_if(shared_sinks.begin(), shared_sinks.end(),
                                     [&sink](const SharedSink& shared) { return shared.sink == sink; });
        if (it == shared_sinks.end()) {
            return;
        }
        masked = it->masked;
        shared_sinks.erase(it);
    }
    spdlog::apply_all([&masked](const std::shared_ptr<spdlog::logger>& logger) {
        std::erase(logger->sinks(), masked);
    });
}

}  // namespace orvane::log
