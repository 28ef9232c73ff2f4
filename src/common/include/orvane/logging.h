#pragma once

#include <functional>
#include <memory>
#include <string>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace orvane::log {

// Makes the sink that get_logger attaches to a new logger. Returning nullptr
// means no log sink is registered yet; the logger then writes to standard
// error, so no line is lost. Installed by the dialog; empty by default.
using SinkFactory = std::function<spdlog::sink_ptr()>;
void set_sink_factory(SinkFactory factory);

// Returns the logger of that name with level DEBUG and one more sink (from the
// sink factory, else standard error) formatted by the line format. Every call
// adds a sink, so each module calls it once, when the module starts. The
// logger holds each of its sinks, the shared ones too, wrapped in a
// secrets::MaskingSink.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// Adds `sink` to every logger: those registered now and, once each, those that
// get_logger returns from now on. A logger's sinks are not guarded, so call it
// before threads other than the caller's log. remove_shared_sink undoes it.
void add_shared_sink(spdlog::sink_ptr sink);
void remove_shared_sink(const spdlog::sink_ptr& sink);

// The line format "YYYY-MM-DD hh:mm:ss,mmm | LEVEL   | message": local time,
// milliseconds cut (not rounded), level name left-aligned and padded to 7,
// followed by a line break (sinks that show lines, not a stream, drop it).
class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;

private:
    // The date and time of the second of the last line formatted.
    long long cached_second_ = 0;
    char cached_date_time_[32] = {};
    std::size_t cached_date_time_size_ = 0;
};

// The level's name as printed: DEBUG, INFO, WARNING, ERROR, CRITICAL.
const char* level_name(spdlog::level::level_enum level);

}  // namespace orvane::log
