#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orvane/run_outcome.h"

// The outbox: runs that wait for the service to store them, kept on disk from
// before their first upload attempt until the service answers 2xx (or refuses
// them for a reason that a retry cannot change). Every file is written the
// maildir way: a temporary file in the same folder, fsync, rename into place,
// fsync of the folder; a reader ignores whatever has no final name. A SIGKILL
// or a power cut at any instant leaves an entry whole or not at all.
//
// Layout of the folder:
//   <dir>/<stamp>-<instance>.run        an entry: one header line of JSON
//                                       (EntryMeta, body size), then the
//                                       request body exactly as it is sent
//   <dir>/<stamp>-<instance>.run.sent   its last bytes went to the connection
//                                       and no answer has come since
//   <dir>/refused/<name>.run            + <name>.answer (status and body)
//   <dir>/inflight/<instance>-<stamp>.json  a notification that waits for
//                                       its turn, or whose script has started
// <stamp> is the UTC time of writing ("20240501T140203.123456Z"), so names
// sort in the order the runs were written. Temporary files begin with "."
// and are removed by the next Outbox made on the folder when the process that
// wrote them is gone. Folders are 0700, files 0600. The access token is never
// written.
namespace orvane::outbox {

using Clock = std::chrono::system_clock;

// What an entry says about its run, apart from the body.
struct EntryMeta {
    std::int64_t instance_id = 0;
    std::string test_id;
    std::string project_id;
    std::string api_url;  // as entered
    std::string email;
    Clock::time_point created;  // set by Outbox::write_run
};

// One entry on disk.
struct Entry {
    std::filesystem::path file;
    EntryMeta meta;
    std::uint64_t body_offset = 0;  // where the body begins in the file
    std::uint64_t body_size = 0;
    // The whole body went out before (the service may have stored it).
    bool sent_before = false;
};

// A notification for this machine whose run has not reached the outbox yet:
// it waits for its turn (queued), or its script has started.
struct InFlight {
    std::filesystem::path file;
    std::int64_t instance_id = 0;
    std::string test_id;
    std::string project_id;
    std::string api_url;
    std::string email;
    Clock::time_point started;  // unset while queued
    // When the record was first written: the order of arrival. A record
    // written before records had it reads with its start time here.
    Clock::time_point arrived;
    bool queued = false;
};

// The folder of one program. Safe to use from several threads.
class Outbox {
public:
    // Makes the folder (owner-only) if it is missing. Throws std::system_error
    // when it cannot be made.
    explicit Outbox(std::filesystem::path dir);

    const std::filesystem::path& dir() const;

    // Writes the run of `outcome` as the run upload's body (attachments:
    // the files directly inside outcome.folder_path whose names do not begin
    // with "."), encoding each attachment straight into the file; meta.created
    // becomes the time of writing. Durable when it returns; then logs DEBUG
    // "Sending results to Practitest for test {test_id}", each attachment's
    // name (DEBUG) and INFO "Number of attachments = {n}". Throws
    // std::system_error when the entry cannot be written (no space, no
    // permission, an attachment that cannot be read); nothing is left behind
    // and nothing is logged then.
    Entry write_run(const EntryMeta& meta, const RunOutcome& outcome);

    // The entries that wait, oldest first. An entry whose file is cut short
    // or whose header cannot be read is skipped with one WARNING naming it
    // ("Outbox entry {file} is damaged ({reason}); it is not sent", once per
    // file and process); it stays on disk and is never sent. Throws
    // std::system_error when the folder cannot be listed.
    std::vector<Entry> waiting() const;

    // The service stored the entry: its files go.
    void remove(const Entry& entry);
    // Marks, durably, that the whole body is about to go out.
    void mark_sent(Entry& entry);
    // The service answered after the body went out (and did not store it):
    // the mark goes.
    void unmark_sent(Entry& entry);
    // The service refused the entry for good: it moves to refused/ with
    // `answer` ("<status>\n<body>") beside it. Returns the new path.
    std::filesystem::path move_to_refused(const Entry& entry, long status, const std::string& body);

    // A notification for this machine is queued: its record is written
    // durably, without a start time (record.started and record.queued are not
    // read). Returns the record's path.
    std::filesystem::path queue_test(const InFlight& record);
    // The script of a queued notification starts: its record becomes, in
    // place, that of a started script (a kill leaves the one or the other).
    void start_queued_test(const std::filesystem::path& record, Clock::time_point started);
    // A script starts that was not queued: its record is written durably.
    // Returns the record's path.
    std::filesystem::path begin_test(const InFlight& record);
    // The run of that notification is in the outbox (or the test ended otherwise).
    void end_test(const std::filesystem::path& record);
    // Records left by a process that ended before their runs reached the
    // outbox, in the order of arrival (damaged ones skipped with the WARNING
    // above).
    std::vector<InFlight> in_flight() const;
    // remove, mark_sent, unmark_sent, move_to_refused, queue_test,
    // start_queued_test, begin_test and end_test throw std::system_error when
    // the disk refuses the change (start_queued_test also when the record is
    // gone or cannot be read).

private:
    // Writes `record` as a new file in inflight/; its arrival is the time of writing.
    std::filesystem::path write_record(InFlight record);

    std::filesystem::path dir_;
};

}  // namespace orvane::outbox
