#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// One line that a running job reports about itself (the dialog shows it under
// the log pane, the headless runner hands it to the service manager), with the
// program's own notes after it, plus
// two signals for a service manager: the job is ready, and the job is alive.
// Qt-free and thread-safe: jobs publish from their own threads.
namespace orvane::status {

// What a subscriber hears. Each callback may be empty. They run on the
// publishing thread, one at a time, in publishing order; they must be quick
// and must not publish, subscribe or unsubscribe.
struct StatusCallbacks {
    // The newest line; the empty text means "no line".
    std::function<void(const std::string& text)> text;
    // The job has finished starting (once per job).
    std::function<void()> ready;
    // The job's main loop is still turning.
    std::function<void()> heartbeat;
};

class StatusBoard;

namespace detail {
struct BoardState;
}

// Ends a subscription when it goes; after that none of its callbacks runs
// again, also not on another thread. Move-only.
class Subscription {
public:
    Subscription() = default;
    ~Subscription();
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    void reset();

private:
    friend class StatusBoard;
    std::shared_ptr<detail::BoardState> board_;
    std::uint64_t id_ = 0;
};

// A job's handle on a board. Once the board is reset for the next job, its
// calls are dropped, so a job that outlives its Stop cannot overwrite the
// line of the job that followed it. Cheap to copy.
class Publisher {
public:
    Publisher() = default;  // publishes nowhere

    void publish(std::string text) const;
    void mark_ready() const;
    void heartbeat() const;

private:
    friend class StatusBoard;
    std::shared_ptr<detail::BoardState> board_;
    std::uint64_t generation_ = 0;
};

// Sets or removes one note on a board; the note goes with the handle. The
// board's state lives as long as a handle on it. Move-only.
class Note {
public:
    Note() = default;  // notes nothing
    ~Note();
    Note(Note&& other) noexcept;
    Note& operator=(Note&& other) noexcept;
    Note(const Note&) = delete;
    Note& operator=(const Note&) = delete;

    // The note's text; the empty text removes it. Safe from any thread, but
    // not from a subscriber's callback.
    void set(std::string text) const;

private:
    friend class StatusBoard;
    std::shared_ptr<detail::BoardState> board_;
    std::string key_;
};

class StatusBoard {
public:
    StatusBoard();
    ~StatusBoard();
    StatusBoard(const StatusBoard&) = delete;
    StatusBoard& operator=(const StatusBoard&) = delete;

    // A handle for the job that runs now. Get it when the job starts.
    Publisher publisher();

    // A new job begins: no line, not ready, and the publishers handed out so
    // far are muted. Subscribers hear the empty text if a line was shown.
    void reset();

    // The callbacks hear every later event; the current line (if any) and a
    // readiness already reached are delivered at once, on this thread.
    [[nodiscard]] Subscription subscribe(StatusCallbacks callbacks);

    // A handle on the note `key`: a remark of the program's own, not of a
    // job's (for example: its log file cannot be written). Notes follow the
    // job's line, joined by "; ", in the order they were first set; reset()
    // keeps them.
    Note note(std::string key);

    // The line that subscribers hear: the job's newest line and the notes;
    // empty when there is neither.
    std::string current() const;
    bool ready() const;

private:
    std::shared_ptr<detail::BoardState> state_;
};

// The program's board: the one that jobs publish to and that the dialog and
// the headless runner subscribe to.
StatusBoard& status_board();

}  // namespace orvane::status
