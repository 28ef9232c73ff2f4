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

namespace {

// The one sink of the test's captures in a logger, never taken out of it: a
// capture comes and goes through the hub while other threads may be logging,
// which a logger's own list of sinks does not allow. A capture is called
// with the hub's lock held, so it is never freed in the middle of a line.
class Hub final : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg& msg) override {
        std::lock_guard lock(mutex_);
        for (const auto& capture : captures_) {
            capture->log(msg);
        }
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    void add(spdlog::sink_ptr capture) {
        std::lock_guard lock(mutex_);
        captures_.push_back(std::move(capture));
    }
    void remove(const spdlog::sink_ptr& capture) {
        std::lock_guard lock(mutex_);
        std::erase(captures_, capture);
    }

private:
    std::mutex mutex_;
    std::vector<spdlog::sink_ptr> captures_;
};

// The logger's hub; put in on the first capture of the logger in this process.
std::shared_ptr<Hub> hub_of(spdlog::logger& logger) {
    static std::mutex mutex;  // one hub per logger when captures start on two threads
    std::lock_guard lock(mutex);
    for (const auto& sink : logger.sinks()) {
        if (auto hub = std::dynamic_pointer_cast<Hub>(sink)) {
            return hub;
        }
    }
    auto hub = std::make_shared<Hub>();
    logger.sinks().push_back(hub);
    return hub;
}

}  // namespace

LogCapture::LogCapture(std::initializer_list<std::string> loggers) : sink_(std::make_shared<Sink>()) {
    sink_->set_formatter(std::make_unique<log::LineFormatter>());
    for (const auto& name : loggers) {
        auto logger = spdlog::get(name);
        if (!logger) {
            logger = log::get_logger(name);
        }
        auto hub = hub_of(*logger);
        hub->add(sink_);
        hubs_.push_back(std::move(hub));
    }
}

LogCapture::~LogCapture() {
    for (const auto& hub : hubs_) {
        std::static_pointer_cast<Hub>(hub)->remove(sink_);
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
