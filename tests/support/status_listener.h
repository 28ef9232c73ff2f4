#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "orvane/status_board.h"

namespace orvane::test {

// What a subscriber of a status board hears, in order: "text:<line>",
// "ready" and "beat". Subscribe it with callbacks(), or let it listen to a
// board for as long as it lives.
class StatusListener {
public:
    StatusListener() = default;
    explicit StatusListener(status::StatusBoard& board) : subscription_(board.subscribe(callbacks())) {}
    StatusListener(const StatusListener&) = delete;
    StatusListener& operator=(const StatusListener&) = delete;

    status::StatusCallbacks callbacks() {
        return {
            [this](const std::string& text) { add("text:" + text); },
            [this] { add("ready"); },
            [this] { add("beat"); },
        };
    }

    std::vector<std::string> heard() const {
        std::lock_guard lock(mutex_);
        return heard_;
    }

    std::size_t beats() const {
        const auto all = heard();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), "beat"));
    }

    // Waits until `count` more beats than `since` were heard.
    bool wait_for_beats(std::size_t since, std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        return wait_until([&] { return beats() >= since + count; }, timeout);
    }

    // Waits until a heard text's feed part (before the first ';') matches
    // `feed`, after one that matches `after` when that is given.
    bool wait_for_feed(const std::regex& feed, const std::optional<std::regex>& after = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        return wait_until(
            [&] {
                const auto all = heard();
                const auto from = after ? find_feed(all, *after) : 0;
                return from != std::string::npos && find_feed(all, feed, from) != std::string::npos;
            },
            timeout);
    }

    // The index of the first text whose feed part matches, from `from` on.
    static std::size_t find_feed(const std::vector<std::string>& heard, const std::regex& feed,
                                 std::size_t from = 0) {
        for (std::size_t i = from; i < heard.size(); ++i) {
            if (heard[i].rfind("text:", 0) == 0 &&
                std::regex_match(heard[i].substr(5, heard[i].find(';') - 5), feed)) {
                return i;
            }
        }
        return std::string::npos;
    }

private:
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        heard_.push_back(std::move(event));
    }

    template <class Done>
    static bool wait_until(Done done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    mutable std::mutex mutex_;
    std::vector<std::string> heard_;
    status::Subscription subscription_;  // last: it ends before what its callbacks touch
};

}  // namespace orvane::test
