#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "orvane/outbox.h"
#include "orvane/parameter_set.h"
#include "orvane/run_outcome.h"
#include "orvane/run_sender.h"

namespace orvane::status {
class AgentStatusReporter;
}

// Where the notification handler leaves each run it makes: the outbox on disk,
// from which the run sender uploads it beside the handling of later
// notifications. A run leaves the outbox only when the service stored it (or
// refused it for good).
namespace orvane::wss_interface {

// What the handler needs from the keeper of its runs. Tests stand in for it.
class RunKeeper {
public:
    virtual ~RunKeeper() = default;

    // Once, before the first notification: runs left behind by an earlier
    // process are taken up and sending begins.
    virtual void start() {}
    // A notification for the instance is queued (it may start at once).
    // Returns what test_started() and keep() must be given for it (an empty
    // path when nothing was written). Never throws.
    virtual std::filesystem::path test_queued(std::int64_t instance_id, const std::string& test_id) {
        (void)instance_id;
        (void)test_id;
        return {};
    }
    // A script for the instance starts; `queued` is test_queued's answer, or
    // empty when the notification was not queued. Returns what keep() must be
    // given for it (an empty path when nothing was written). Never throws.
    virtual std::filesystem::path test_started(std::int64_t instance_id, const std::string& test_id,
                                               const std::filesystem::path& queued) = 0;
    // The run of the instance: kept until the service stored it. `record` is
    // test_started's answer, test_queued's for a test that never started, or
    // empty. Never throws for a run that can be kept in one way or another.
    virtual void keep(std::int64_t instance_id, const std::string& test_id, const RunOutcome& outcome,
                      const std::filesystem::path& record) = 0;
    // The job ends: the sender may go on until `deadline`, then stops. Returns
    // the runs that still wait (they stay on disk for the next start).
    virtual std::size_t finish(std::chrono::steady_clock::time_point deadline) {
        (void)deadline;
        return 0;
    }
};

// Settings of the outbox and its sender.
struct KeeperSettings {
    std::filesystem::path outbox_dir;
    outbox::SenderTimings timings;
};

// The outbox in the state folder ("outbox" in orvane::state::state_dir()),
// with the production timings except where the test settings
// ORVANE_UPLOAD_BACKOFF_MS (the first retry wait, in milliseconds; the longest
// is four times it) and ORVANE_UPLOAD_STALL_MS (an attempt that moves no byte
// for this long has stalled) shorten them. Throws std::invalid_argument for a
// test setting that is not a positive whole number.
KeeperSettings keeper_settings_from_environment();

// The output of the "NOT RUN" run of a queued test that an earlier process
// left unstarted, or that a stop left so.
inline constexpr std::string_view STOPPED_BEFORE_SCRIPT = "The agent stopped before this test ran";

// The output of the "NOT RUN" run of a test that an earlier process left
// running: "The agent stopped while this test ran (started {time}); no result
// was received from Kestrun." ({time}: local "YYYY-MM-DD HH:MM:SS").
std::string interrupted_test_output(outbox::Clock::time_point started);

// The real keeper: an outbox::Outbox and its outbox::RunSender for the
// project, API URL, e-mail and token of the parameters.
class OutboxKeeper : public RunKeeper {
public:
    // Reads projectId, api_url, email and accessToken; makes the outbox folder
    // (std::system_error when it cannot be made). `status`, if given, hears the
    // waiting, held and refused runs; it must outlive the keeper.
    OutboxKeeper(const ParameterSet& params, KeeperSettings settings,
                 status::AgentStatusReporter* status = nullptr);
    ~OutboxKeeper() override;

    // Each in-flight record of an earlier process becomes a "NOT RUN" run in
    // the outbox, in the order the notifications arrived (one WARNING each):
    // STOPPED_BEFORE_SCRIPT for a queued one, interrupted_test_output() for a
    // started one. Then the sender starts. Throws std::system_error when the
    // outbox cannot be listed.
    void start() override;
    // Writes the queued record. When it cannot be written: one WARNING "The
    // arrival of instance {id} cannot be recorded ({reason}); a kill of the
    // agent before its script starts loses it", and an empty path.
    std::filesystem::path test_queued(std::int64_t instance_id, const std::string& test_id) override;
    // Makes the queued record that of a started script, or writes a new one.
    std::filesystem::path test_started(std::int64_t instance_id, const std::string& test_id,
                                       const std::filesystem::path& queued) override;
    // Writes the run to the outbox and hands it to the sender. When the entry
    // cannot be written: one WARNING "The run of instance {id} cannot be
    // written to the outbox ({reason}); it is sent from memory", and it is.
    // When its attachments cannot be read: ERROR "Unexpected error" and the
    // failure, and the run is kept without them.
    void keep(std::int64_t instance_id, const std::string& test_id, const RunOutcome& outcome,
              const std::filesystem::path& record) override;
    std::size_t finish(std::chrono::steady_clock::time_point deadline) override;

    outbox::Outbox& outbox() { return outbox_; }

private:
    // The run is in the outbox: its in-flight record goes (a WARNING when it cannot).
    void end_record(std::int64_t instance_id, const std::filesystem::path& record);
    void forget_record(std::int64_t instance_id);

    outbox::Outbox outbox_;
    outbox::EntryMeta meta_;
    status::AgentStatusReporter* status_;
    std::mutex records_mutex_;
    // In-flight records of runs sent from memory: they go when the run is stored.
    std::multimap<std::int64_t, std::filesystem::path> memory_records_;
    std::unique_ptr<outbox::RunSender> sender_;
};

}  // namespace orvane::wss_interface
