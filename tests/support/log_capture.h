#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/sink.h>

namespace orvane::test {

// Collects the lines of the named loggers (in the real line format, without
// the line break) while it lives, also while other threads log. Loggers are
// created with get_logger if they do not exist yet.
class LogCapture {
public:
    explicit LogCapture(std::initializer_list<std::string> loggers);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // log_entry of each line, handy for comparing whole sequences.
    std::vector<std::string> entries() const;
    bool contains(const std::string& text) const;
    void clear();

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> hubs_;  // one per logger, where the lines come from
};

// "LEVEL | message" of a line in the line format: the part after the time
// stamp, the level's padding removed. A line in another form is returned as it is.
std::string log_entry(const std::string& line);

// Makes every logger created from now on drop its lines, so that tests show
// only what LogCapture objects collect.
void quiet_logs();

}  // namespace orvane::test
