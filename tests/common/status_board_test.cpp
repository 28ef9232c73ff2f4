#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvane/status_board.h"
#include "status_listener.h"

namespace {

using namespace std::chrono;
using orvane::status::StatusBoard;
using orvane::status::StatusCallbacks;

using Listener = orvane::test::StatusListener;

TEST(StatusBoard, NothingPublishedMeansNoLine) {
    StatusBoard board;
    Listener listener;
    auto subscription = board.subscribe(listener.callbacks());
    board.publisher();
    EXPECT_EQ(board.current(), "");
    EXPECT_FALSE(board.ready());
    EXPECT_TRUE(listener.heard().empty());
}

TEST(StatusBoard, SubscribersHearChangesAndLateOnesTheCurrentState) {
    StatusBoard board;
    Listener early;
    auto first = board.subscribe(early.callbacks());
    const auto job = board.publisher();
    job.publish("one");
    job.publish("one");  // unchanged: not repeated
    job.mark_ready();
    job.mark_ready();  // once per job
    job.heartbeat();
    job.publish("two");
    EXPECT_EQ(early.heard(),
              (std::vector<std::string>{"text:one", "ready", "beat", "text:two"}));

    Listener late;
    auto second = board.subscribe(late.callbacks());
    EXPECT_EQ(late.heard(), (std::vector<std::string>{"text:two", "ready"}));
    EXPECT_EQ(board.current(), "two");
}

TEST(StatusBoard, ResetClearsTheLineAndMutesTheEarlierJob) {
    StatusBoard board;
    Listener listener;
    auto subscription = board.subscribe(listener.callbacks());
    const auto old_job = board.publisher();
    old_job.publish("old job");
    old_job.mark_ready();

    board.reset();  // Start pressed again while the old job still runs
    const auto new_job = board.publisher();
    old_job.publish("Stopped");
    old_job.heartbeat();
    EXPECT_EQ(board.current(), "");
    EXPECT_FALSE(board.ready());
    new_job.publish("new job");
    EXPECT_EQ(listener.heard(),
              (std::vector<std::string>{"text:old job", "ready", "text:", "text:new job"}));
}

TEST(StatusBoard, NoCallbackRunsAfterTheSubscriptionEnds) {
    StatusBoard board;
    const auto job = board.publisher();
    std::atomic<bool> ended{false};
    std::atomic<int> late_calls{0};
    std::atomic<bool> running{true};
    StatusCallbacks callbacks;
    callbacks.text = [&](const std::string&) {
        if (ended) {
            ++late_calls;
        }
    };
    auto subscription = board.subscribe(std::move(callbacks));
    std::thread publisher([&] {
        for (int i = 0; running; ++i) {
            job.publish(std::to_string(i));
        }
    });
    std::this_thread::sleep_for(milliseconds(20));
    subscription.reset();
    ended = true;
    std::this_thread::sleep_for(milliseconds(20));
    running = false;
    publisher.join();
    EXPECT_EQ(late_calls, 0);
}

TEST(StatusBoard, EventsFromManyThreadsArriveOneAtATimeAndLastOneWins) {
    StatusBoard board;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::string last_heard;
    StatusCallbacks callbacks;
    callbacks.text = [&](const std::string& text) {
        if (++inside > 1) {
            overlapped = true;
        }
        last_heard = text;
        --inside;
    };
    auto subscription = board.subscribe(std::move(callbacks));
    const auto job = board.publisher();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&job, t] {
            for (int i = 0; i < 2000; ++i) {
                job.publish(std::to_string(t) + "/" + std::to_string(i));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(last_heard, board.current());
}

TEST(StatusBoard, NotesFollowTheJobsLineOutliveItsResetAndGoWhenCleared) {
    StatusBoard board;
    Listener listener;
    auto subscription = board.subscribe(listener.callbacks());
    const auto log_file = board.note("log-file");
    log_file.set("Log file not written: No space left on device");
    const auto job = board.publisher();
    job.publish("Feed connected");
    auto other = board.note("other");
    other.set("Second note");
    log_file.set("Log file not written: File too large");  // keeps its place
    log_file.set("Log file not written: File too large");  // unchanged: not repeated
    board.reset();
    log_file.set("");
    board.note("never-set").set("");
    other = orvane::status::Note();  // a note goes with its handle

    EXPECT_EQ(listener.heard(), (std::vector<std::string>{
        "text:Log file not written: No space left on device",
        "text:Feed connected; Log file not written: No space left on device",
        "text:Feed connected; Log file not written: No space left on device; Second note",
        "text:Feed connected; Log file not written: File too large; Second note",
        "text:Log file not written: File too large; Second note",
        "text:Second note",
        "text:",
    }));
    EXPECT_EQ(board.current(), "");

    log_file.set("Log file not written");
    Listener late;
    auto second = board.subscribe(late.callbacks());
    EXPECT_EQ(late.heard(), (std::vector<std::string>{"text:Log file not written"}));
}

TEST(StatusBoard, ANoteMayOutliveItsBoard) {
    orvane::status::Note note;
    {
        StatusBoard board;
        note = board.note("log-file");
        note.set("Log file not written");
    }
    note.set("");  // as a sink that the logging registry keeps until the program ends
}

}  // namespace
