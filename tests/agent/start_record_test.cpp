// When a test's arrival and start are put on record, against the Kestrun
// calls: the session starts while the posting thread writes the arrival
// record; the start goes on record once the session has started, before the
// SUT connects, on the arrival record or on a new one when there is none.
#include "orvane/notification_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent_test_support.h"
#include "orvane/run_keeper.h"

namespace orvane::wss_interface {
namespace {

using namespace std::chrono_literals;

// The keeper and driver stand-ins note each step in one list. The keeper's
// test_started holds until the test opens the gate.
struct Steps {
    // When false, test_queued returns an empty path, the sign that the arrival has no record.
    bool arrival_recorded = true;
    bool hold_arrival = false;  // the arrival record waits for the gate too
    bool refuse_session = false;
    // Once open, the gate stays open for the life of the object. It is guarded by the mutex, like
    // the list of calls.
    bool gate_open = false;
    // The tests read this without the lock, which is sound only after drain or handle has
    // returned.
    std::vector<std::string> calls;
    std::mutex mutex;
    std::condition_variable changed;

    // One condition variable serves both the waits for a call and the waits for the gate, so
    // everyone is woken and each waiter checks its own condition.
    void note(const std::string& call) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
        changed.notify_all();
    }
    // Searches the whole list, so a call noted before the wait began counts too. Gives false after
    // 10s instead of hanging the test.
    bool wait_for(const std::string& call) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] {
            return std::find(calls.begin(), calls.end(), call) != calls.end();
        });
    }
    void open_gate() {
        std::lock_guard lock(mutex);
        gate_open = true;
        changed.notify_all();
    }

    class Keeper : public RunKeeper {
    public:
        explicit Keeper(Steps& s) : s_(s) {}
        std::filesystem::path test_queued(std::int64_t id, const std::string&) override {
            if (s_.hold_arrival) {
                // The lock must end with this block: note takes the same mutex, which is not
                // recursive, and would deadlock.
                std::unique_lock lock(s_.mutex);
                s_.changed.wait(lock, [&] { return s_.gate_open; });
            }
            s_.note("arrival on record");
            return s_.arrival_recorded ? "queued-" + std::to_string(id) : "";
        }
        std::filesystem::path test_started(std::int64_t id, const std::string&,
                                           const std::filesystem::path& queued) override {
            {
                std::unique_lock lock(s_.mutex);
                s_.changed.wait(lock, [&] { return s_.gate_open; });
            }
            s_.note("start on record");
            // Mirrors the keeper's rule: a start reuses the arrival record if there is one and
            // otherwise makes a new one. The different prefixes let the tests see which of the two
            // reached keep.
            return queued.empty() ? std::filesystem::path("record-" + std::to_string(id)) : queued;
        }
        void keep(std::int64_t id, const std::string&, const RunOutcome&,
                  const std::filesystem::path& record) override {
            s_.note("keep " + std::to_string(id) + " " + record.string());
        }

    private:
        Steps& s_;
    };

    class Driver : public DriverSession {
    public:
        explicit Driver(Steps& s) : s_(s) {}
        kestrun::ServerReply connect_to_server(const std::string&) override {
            // Noted before the refusal is thrown, so a failed session start still appears in the
            // list.
            s_.note("startsession");
            if (s_.refuse_session) {
                throw std::runtime_error("refused");
            }
            return {true, std::nullopt};
        }
        bool connect_to_sut(const std::string&) override {
            s_.note("connect");
            return true;
        }
        RunOutcome execute_script(const std::string&) override {
            s_.note("run");
            return {RunStatus::passed, "done", std::nullopt, std::nullopt};
        }

    private:
        Steps& s_;
    };

    // The factory and the keeper both refer to this object, so it must outlive the handler. The
    // tests declare it first for that reason.
    HandlerServices services() {
        return {[this](const std::string&, const std::string&, bool, std::stop_token) {
                    return std::unique_ptr<DriverSession>(std::make_unique<Driver>(*this));
                },
                std::make_shared<Keeper>(*this)};
    }
};

TEST(StartRecord, TheSessionStartsWhileTheArrivalIsWrittenAndConnectsOnceTheStartIsOnRecord) {
    Steps steps;
    steps.hold_arrival = true;
    NotificationHandler handler(test::agent_params(0, "http://127.0.0.1:9/api/v2", 4567), steps.services());
    handler.start({[](const std::exception&) {}, [](std::exception_ptr) {}});
    // The post blocks in test_queued until the gate opens, so it needs a thread of its own; on
    // this thread the gate would never be reached.
    std::thread poster([&] { handler.post(test::notification(42).dump()); });

    // The result is stored and checked only after the join. If the session did wait for the
    // arrival, this would give up after 10s, the gate would open anyway, and the test would fail
    // instead of hanging or destroying a running thread.
    const bool overlapped = steps.wait_for("startsession");
    steps.open_gate();
    poster.join();
    handler.drain();
    EXPECT_TRUE(overlapped) << "the session start waited for the arrival record";
    // The arrival is second although the post came first, because it was held until the session
    // had started. The last entry shows that the run was kept under the arrival record.
    EXPECT_EQ(steps.calls, (std::vector<std::string>{"startsession", "arrival on record", "start on record",
                                                     "connect", "run", "keep 42 queued-42"}));
}

TEST(StartRecord, ATestWithoutAnArrivalRecordGetsOneOnceItsSessionStarts) {
    // Both ways in are covered: posted to a started handler and finished by drain, or handled
    // directly in the calling thread without start.
    for (const bool posted : {true, false}) {
        Steps steps;
        steps.arrival_recorded = false;
        steps.open_gate();
        NotificationHandler handler(test::agent_params(0, "http://127.0.0.1:9/api/v2", 4567),
                                    steps.services());
        if (posted) {
            // Its arrival could not be recorded.
            handler.start({[](const std::exception&) {}, [](std::exception_ptr) {}});
            handler.post(test::notification(42).dump());
            handler.drain();
        } else {
            handler.handle(test::notification(42).dump());
        }
        EXPECT_EQ(steps.calls.back(), "keep 42 record-42") << (posted ? "posted" : "handled at once");
        // Gives the position of a call in the list. A call that is missing gives the list's
        // length, so a start that was never recorded fails the comparison with the connect.
        const auto at = [&](const std::string& call) {
            return std::find(steps.calls.begin(), steps.calls.end(), call) - steps.calls.begin();
        };
        EXPECT_LT(at("startsession"), at("start on record"));
        EXPECT_LT(at("start on record"), at("connect"));
    }
}

// A session that cannot start still ends as a run on the arrival record,
// with the start on it.
TEST(StartRecord, ARefusedSessionIsKeptOnItsArrivalRecord) {
    Steps steps;
    // Opened beforehand, since the order of the threads does not matter here and nothing should
    // wait.
    steps.open_gate();
    steps.refuse_session = true;
    NotificationHandler handler(test::agent_params(0, "http://127.0.0.1:9/api/v2", 4567), steps.services());
    handler.start({[](const std::exception&) {}, [](std::exception_ptr) {}});
    handler.post(test::notification(42).dump());
    handler.drain();
    EXPECT_EQ(steps.calls.back(), "keep 42 queued-42");
    // The refusal must neither skip the start record nor write it a second time while the failure
    // is turned into a run.
    EXPECT_EQ(std::count(steps.calls.begin(), steps.calls.end(), "start on record"), 1);
}

}  // namespace
}  // namespace orvane::wss_interface
