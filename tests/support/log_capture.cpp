#include "log_capture.h"

#include <algorithm>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "orvane/logging.h"

namespace orvane::test {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex_);
        return lines;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        lines.clear();
    }

protected:
    std::vector<std::string> lines;

    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        std::string line(buf.data(), buf.size());
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        lines.push_back(std::move(line));
    }
    void flush_() override {}
};

LogCapture::LogCapture(std::initializer_list<std::string> loggers) : sink_(std::make_shared<Sink>()) {
    sink_->set_formatter(std::make_unique<log::LineFormatter>());
    for (const auto& name : loggers) {
        auto logger = spdlog::get(name);
        if (!logger) {
            logger = log::get_logger(name);
        }
        logger->sinks().push_back(sink_);
        loggers_.push_back(std::move(logger));
    }
}

LogCapture::~LogCapture() {
    for (auto& logger : loggers_) {
        auto& sinks = logger->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
}

std::vector<std::string> LogCapture::lines() const {
    return sink_->snapshot();
}

std::vector<std::string> LogCapture::entries() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
        out.push_back(log_entry(line));
    }
    return out;
}

bool LogCapture::contains(const std::string& text) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

void LogCapture::clear() {
    sink_->reset();
}

std::string log_entry(const std::string& line) {
    // "YYYY-MM-DD hh:mm:ss,mmm | LEVEL   | message"
    const auto first = line.find(" | ");
    const auto second = first == std::string::npos ? first : line.find(" | ", first + 3);
    if (second == std::string::npos) {
        return line;
    }
    std::string level = line.substr(first + 3, second - first - 3);
    level.erase(level.find_last_not_of(' ') + 1);
    return level + " | " + line.substr(second + 3);
}

void quiet_logs() {
    log::set_sink_factory([] { return std::make_shared<spdlog::sinks::null_sink_mt>(); });
}

}  // namespace orvane::test
