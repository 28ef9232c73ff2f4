/*
 * Carries test runs from arrival to upload, with a trace on disk in case the agent stops in
 * between. A test gets an in-flight record through test_queued and test_started; keep() replaces
 * it with an outbox entry and hands that to the sender. When the entry cannot be written, the run
 * is sent from memory and its record stays until the sender's stored or refused event reaches
 * forget_record. start() turns leftover records into NOT RUN entries before it starts the sender,
 * and finish() ends the sender, after which keep() just writes to disk.
 */
#include "orvane/run_keeper.h"

#include <charconv>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "orvane/agent_status.h"
#include "orvane/errors.h"
#include "orvane/state_dir.h"
#include "orvane/wss_interface.h"

namespace orvane::wss_interface {
namespace {

using std::chrono::milliseconds;

// Gives `fallback` when the variable is unset. A set one must be digits to its last character:
// "250" gives 250 ms, while "250ms", "0", an empty text or a number too large for long long
// throws.
milliseconds test_setting_ms(const char* name, milliseconds fallback) {
    const auto text = state::environment(name);
    if (!text) {
        return fallback;
    }
    long long value = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size() || value <= 0) {
        throw std::invalid_argument(std::string(name) + " must be a positive whole number of milliseconds");
    }
    return milliseconds(value);
}

std::string id_text(std::int64_t instance_id) { return std::to_string(instance_id); }

// `started` keeps its default here; test_started sets it for a test that had no queued record.
outbox::InFlight in_flight(const outbox::EntryMeta& meta, std::int64_t instance_id, const std::string& test_id) {
    outbox::InFlight record;
    record.instance_id = instance_id;
    record.test_id = test_id;
    record.project_id = meta.project_id;
    record.api_url = meta.api_url;
    record.email = meta.email;
    return record;
}

}  // namespace

KeeperSettings keeper_settings_from_environment() {
    KeeperSettings settings;
    settings.outbox_dir = state::state_dir() / "outbox";
    // 0 can only mean that the variable is unset, since a set one must be positive. With 50,
    // backoff_first becomes 50 ms and backoff_max 200 ms.
    const auto backoff = test_setting_ms("ORVANE_UPLOAD_BACKOFF_MS", milliseconds(0));
    if (backoff.count() > 0) {
        settings.timings.backoff_first = backoff;
        settings.timings.backoff_max = backoff * 4;
    }
    settings.timings.stall = test_setting_ms("ORVANE_UPLOAD_STALL_MS", settings.timings.stall);
    return settings;
}

std::string interrupted_test_output(outbox::Clock::time_point started) {
    const std::time_t t = outbox::Clock::to_time_t(started);
    std::tm local{};
    localtime_r(&t, &local);
    // tm_year counts from 1900 and tm_mon from 0: 124 and 0 print as 2024-01.
    return fmt::format(
        "The agent stopped while this test ran (started {:04}-{:02}-{:02} {:02}:{:02}:{:02}); "
        "no result was received from Kestrun.",
        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

OutboxKeeper::OutboxKeeper(const ParameterSet& params, KeeperSettings settings,
                           status::AgentStatusReporter* status)
    : outbox_(settings.outbox_dir), status_(status) {
    // Read as the REST client reads them: api_url must be a text.
    meta_.api_url = params.get_text("api_url");
    meta_.email = params.get_text_form("email");
    // The token goes to the sender's settings alone; meta_ does not hold it, so the in-flight
    // records and entries built from meta_ do not either.
    std::string token = params.get_text_form("accessToken");
    meta_.project_id = params.get_text_form("projectId");
    outbox::SenderSettings sender_settings{meta_.api_url, meta_.email, std::move(token), meta_.project_id};
    outbox::SenderEvents events;
    // Stored and refused both settle a run, so both drop the record that keep() held back for a
    // run sent from memory.
    events.stored = [this](const outbox::EntryMeta& meta) { forget_record(meta.instance_id); };
    events.refused = [this](const outbox::EntryMeta& meta, long) {
        forget_record(meta.instance_id);
        if (status_ != nullptr) {
            status_->upload_refused();
        }
    };
    if (status_ != nullptr) {
        events.waiting = [this](std::size_t waiting, std::optional<outbox::Clock::time_point> oldest) {
            status_->uploads_waiting(waiting, oldest);
        };
        events.held = [this](long held_status) { status_->uploads_held(held_status); };
    }
    sender_ = std::make_unique<outbox::RunSender>(outbox_, std::move(sender_settings), std::move(events),
                                                  settings.timings);
}

// The sender's events use this object's map, mutex and reporter, so the sender goes first, while
// those still exist.
OutboxKeeper::~OutboxKeeper() { sender_.reset(); }

void OutboxKeeper::start() {
    // Each record found here belongs to a test whose run was never kept. A queued one had not
    // reached its script and gets a fixed text; a started one gets a text with its start time.
    for (const auto& left : outbox_.in_flight()) {
        const std::string output =
            left.queued ? std::string(STOPPED_BEFORE_SCRIPT) : interrupted_test_output(left.started);
        logger().warn("Instance " + id_text(left.instance_id) +
                      (left.queued ? " was waiting to run" : " was running") +
                      " when the agent stopped; its run is recorded as NOT RUN");
        // Built from the record and not from meta_: the earlier start may have used another
        // project, server or account.
        outbox::EntryMeta meta{left.instance_id, left.test_id, left.project_id, left.api_url, left.email, {}};
        const RunOutcome outcome{RunStatus::not_run, output, std::nullopt, std::nullopt};
        try {
            outbox_.write_run(meta, outcome);
        } catch (const std::system_error& e) {
            // The record stays for the next start; this run goes from memory meanwhile.
            logger().warn("The run of instance " + id_text(left.instance_id) +
                          " cannot be written to the outbox (" + e.what() + "); it is sent from memory");
            // The sender was set up with the current project and server, so a run that belongs to
            // others is not given to it. Its record waits for a later start.
            if (meta.project_id == meta_.project_id && meta.api_url == meta_.api_url) {
                sender_->submit_in_memory(meta, outcome);
            }
            continue;
        }
        // The record goes after the entry is written: a stop between the two steps leaves both on
        // disk, whereas the reverse order could lose the test.
        try {
            outbox_.end_test(left.file);
        } catch (const std::system_error& e) {
            logger().warn("The in-flight record of instance " + id_text(left.instance_id) +
                          " cannot be removed (" + e.what() + ")");
        }
    }
    // Started after the loop, when the leftover runs have been written or submitted.
    sender_->start();
}

// Returns the record's path, which the caller passes on to test_started and keep. An empty path
// means that there is no record; the test itself goes on.
std::filesystem::path OutboxKeeper::test_queued(std::int64_t instance_id, const std::string& test_id) {
    const outbox::InFlight record = in_flight(meta_, instance_id, test_id);
    try {
        return outbox_.queue_test(record);
    } catch (const std::system_error& e) {
        logger().warn("The arrival of instance " + id_text(instance_id) + " cannot be recorded (" + e.what() +
                      "); a kill of the agent before its script starts loses it");
        return {};
    }
}

std::filesystem::path OutboxKeeper::test_started(std::int64_t instance_id, const std::string& test_id,
                                                 const std::filesystem::path& queued) {
    // Taken before the disk is touched, so that a slow write does not shift the start time.
    const auto now = outbox::Clock::now();
    if (!queued.empty()) {
        try {
            outbox_.start_queued_test(queued, now);
        } catch (const std::system_error& e) {
            // The queued record stays, and goes with the run: a stop of the
            // agent during the script records the test as not started.
            logger().warn("The start of instance " + id_text(instance_id) + " cannot be recorded (" + e.what() +
                          "); a stop of the agent during its script records it as not started");
        }
        // The path is the same whether or not the update worked, so keep() removes the one record
        // in both cases.
        return queued;
    }
    outbox::InFlight record = in_flight(meta_, instance_id, test_id);
    record.started = now;
    try {
        return outbox_.begin_test(record);
    } catch (const std::system_error& e) {
        logger().warn("The start of instance " + id_text(instance_id) + " cannot be recorded (" + e.what() +
                      "); a stop of the agent during its script goes unrecorded");
        return {};
    }
}

// Takes over a finished run. The steps go from most to least durable: an entry on disk, then the
// run in memory with its record kept, then the run without its attachments. A system_error reaches
// the caller when the sender is already gone and the entry cannot be written.
void OutboxKeeper::keep(std::int64_t instance_id, const std::string& test_id, const RunOutcome& outcome,
                        const std::filesystem::path& record) {
    if (!sender_) {
        // After finish(): the entry waits on disk for the next start. When it
        // cannot be written, the record stays and the next start keeps the
        // test as not run.
        outbox::EntryMeta meta = meta_;
        meta.instance_id = instance_id;
        meta.test_id = test_id;
        outbox_.write_run(meta, outcome);
        end_record(instance_id, record);
        return;
    }
    outbox::EntryMeta meta = meta_;
    meta.instance_id = instance_id;
    meta.test_id = test_id;
    std::string write_failure;
    try {
        // The record is ended after the entry exists, so the test is on disk in one form or the
        // other throughout.
        sender_->submit(outbox_.write_run(meta, outcome));
        end_record(instance_id, record);
        return;
    } catch (const std::system_error& e) {
        write_failure = e.what();
    }
    try {
        sender_->submit_in_memory(meta, outcome);
    } catch (const std::system_error& e) {
        // Its attachments cannot be read: the run itself is not lost for that.
        logger().error("Unexpected error");
        logger().error(bare_type_name(e) + ": " + e.what());
        logger().warn("The run of instance " + id_text(instance_id) + " is kept without its attachments");
        // With folder_path cleared, the second pass through keep() starts at the disk again, since
        // a run without its folder may still fit there.
        RunOutcome bare = outcome;
        bare.folder_path.reset();
        keep(instance_id, test_id, bare, record);
        return;
    }
    logger().warn("The run of instance " + id_text(instance_id) + " cannot be written to the outbox (" +
                  write_failure + "); it is sent from memory");
    // An empty path stands for a test that was never recorded, which leaves nothing to forget
    // later.
    if (!record.empty()) {
        const std::lock_guard lock(records_mutex_);
        memory_records_.emplace(instance_id, record);
    }
}

// A failed removal is logged and not thrown: inside keep() a system_error from here would look
// like a failed write and submit the run a second time.
void OutboxKeeper::end_record(std::int64_t instance_id, const std::filesystem::path& record) {
    if (record.empty()) {
        return;
    }
    try {
        outbox_.end_test(record);
    } catch (const std::system_error& e) {
        logger().warn("The in-flight record of instance " + id_text(instance_id) + " cannot be removed (" +
                      e.what() + ")");
    }
}

// Called for each run the sender settles. Runs that reached the disk are not in the map, as keep()
// has already ended their records, so they return early.
void OutboxKeeper::forget_record(std::int64_t instance_id) {
    std::filesystem::path record;
    {
        const std::lock_guard lock(records_mutex_);
        const auto it = memory_records_.find(instance_id);
        if (it == memory_records_.end()) {
            return;
        }
        // The path is copied out and its map entry erased under the lock; the file is removed
        // after the lock is released, so that disk access does not hold up keep().
        record = it->second;
        memory_records_.erase(it);
    }
    try {
        outbox_.end_test(record);
    } catch (const std::system_error&) {
        // Left for the next start, which records the test as not run once more.
    }
}

// Waits until `deadline` at most for the sender to become idle, then ends it and returns how many
// runs were still waiting. start() and finish() use sender_ unchecked, so neither may be called
// after this.
std::size_t OutboxKeeper::finish(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    // A deadline that has passed, or is less than 1 ms away after the cast cuts the fraction,
    // skips the wait.
    if (left.count() > 0) {
        sender_->wait_idle(left);
    }
    // Read before the reset, which takes the count away with the sender.
    const std::size_t waiting = sender_->waiting();
    sender_.reset();
    return waiting;
}

}  // namespace orvane::wss_interface
