#pragma once

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include <QEvent>
#include <QObject>

// Microseconds from ORVANE_BENCH_T0_NS (the wall clock in nanoseconds, taken
// by the script just before it started the probe) until now; -1 without it.
inline double micros_since_launch() {
    const char* t0 = std::getenv("ORVANE_BENCH_T0_NS");
    if (t0 == nullptr) {
        return -1;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    return static_cast<double>(ns - std::atoll(t0)) / 1000.0;
}

// An event filter that notes the time of the watched window's first paint
// (from launch, see micros_since_launch) and calls `then` once. The probes
// print "first-paint <us>" so that the script compares their figures.
class FirstPaint : public QObject {
public:
    explicit FirstPaint(std::function<void(double)> then) : then_(std::move(then)) {}

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            const double us = micros_since_launch();
            std::printf("first-paint %.0f\n", us);
            std::fflush(stdout);
            then_(us);
        }
        return false;
    }

private:
    std::function<void(double)> then_;
    bool seen_ = false;
};
