/*
 * Composes one status line from a job's text and any number of keyed notes, and tells subscribers
 * when that line changes. Publisher, Note and Subscription each share ownership of the BoardState,
 * so they stay usable after the StatusBoard is gone. Callbacks run with the state's mutex held:
 * one that calls back into the board, or drops its own Subscription, would deadlock.
 */
#include "orvane/status_board.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace orvane::status {
namespace detail {

struct BoardState {
    // Guards the fields and serialises delivery, so subscribers hear events in
    // the order of the state changes and never after their unsubscription.
    std::mutex mutex;
    // Raised by each reset; a Publisher remembers the value it was made with, and its calls are
    // ignored once the two differ.
    std::uint64_t generation = 1;
    std::string text;  // the job's line
    // In the order the keys were added, which is also their order in the line.
    std::vector<std::pair<std::string, std::string>> notes;
    std::string shown;  // the job's line and the notes, as subscribers last heard it
    bool ready = false;
    std::uint64_t next_id = 1;
    std::vector<std::pair<std::uint64_t, StatusCallbacks>> subscribers;

    // Text "Loading" with notes "a" and "b" gives "Loading; a; b"; without the text it gives "a;
    // b", with no leading separator.
    std::string line() const {
        std::string composed = text;
        for (const auto& [key, note] : notes) {
            composed += composed.empty() ? note : "; " + note;
        }
        return composed;
    }

    // Tells the subscribers when the line changed. Call with the mutex held.
    void deliver() {
        // Comparing with the last line sent keeps repeated publishes silent. A line that becomes
        // empty is a change too and is delivered.
        std::string now = line();
        if (now == shown) {
            return;
        }
        shown = std::move(now);
        for (const auto& [id, callbacks] : subscribers) {
            if (callbacks.text) {
                callbacks.text(shown);
            }
        }
    }

    // Waits for the mutex, so a delivery under way on another thread ends before this returns.
    void unsubscribe(std::uint64_t id) {
        std::lock_guard lock(mutex);
        std::erase_if(subscribers, [id](const auto& entry) { return entry.first == id; });
    }
};

}  // namespace detail

Subscription::~Subscription() {
    reset();
}

// The moved-from object is left without a board, so its destructor unsubscribes nothing.
Subscription::Subscription(Subscription&& other) noexcept
    : board_(std::move(other.board_)), id_(std::exchange(other.id_, 0)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    // Without this test, self-assignment would end the subscription it is meant to keep.
    if (this != &other) {
        reset();
        board_ = std::move(other.board_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void Subscription::reset() {
    if (board_) {
        board_->unsubscribe(id_);
        board_.reset();
        id_ = 0;
    }
}

void Publisher::publish(std::string text) const {
    if (!board_) {
        return;
    }
    std::lock_guard lock(board_->mutex);
    if (board_->generation != generation_) {
        return;
    }
    board_->text = std::move(text);
    board_->deliver();
}

void Publisher::mark_ready() const {
    if (!board_) {
        return;
    }
    std::lock_guard lock(board_->mutex);
    // Ready is announced at most once per generation; later calls do nothing until a reset.
    if (board_->generation != generation_ || board_->ready) {
        return;
    }
    board_->ready = true;
    for (const auto& [id, callbacks] : board_->subscribers) {
        if (callbacks.ready) {
            callbacks.ready();
        }
    }
}

// Leaves no trace in the state, so a later subscriber hears nothing of past heartbeats.
void Publisher::heartbeat() const {
    if (!board_) {
        return;
    }
    std::lock_guard lock(board_->mutex);
    if (board_->generation != generation_) {
        return;
    }
    for (const auto& [id, callbacks] : board_->subscribers) {
        if (callbacks.heartbeat) {
            callbacks.heartbeat();
        }
    }
}

StatusBoard::StatusBoard() : state_(std::make_shared<detail::BoardState>()) {}

StatusBoard::~StatusBoard() = default;

Publisher StatusBoard::publisher() {
    std::lock_guard lock(state_->mutex);
    Publisher publisher;
    publisher.board_ = state_;
    publisher.generation_ = state_->generation;
    return publisher;
}

// Starts a new generation and cuts off earlier publishers. Notes survive, so the line delivered
// may still hold them; there is no callback for ready going back to false.
void StatusBoard::reset() {
    std::lock_guard lock(state_->mutex);
    ++state_->generation;
    state_->ready = false;
    state_->text.clear();
    state_->deliver();
}

// Shows nothing until set is called. Notes made with the same key share one entry, so clearing
// either removes it.
Note StatusBoard::note(std::string key) {
    Note note;
    note.board_ = state_;
    note.key_ = std::move(key);
    return note;
}

Note::~Note() {
    set({});
}

Note::Note(Note&& other) noexcept : board_(std::move(other.board_)), key_(std::move(other.key_)) {}

Note& Note::operator=(Note&& other) noexcept {
    if (this != &other) {
        set({});
        board_ = std::move(other.board_);
        key_ = std::move(other.key_);
    }
    return *this;
}

// Empty text removes the entry, which is how the destructor withdraws a note. A changed note keeps
// its place in the line.
void Note::set(std::string text) const {
    if (!board_) {
        return;
    }
    std::lock_guard lock(board_->mutex);
    auto& notes = board_->notes;
    const auto it = std::find_if(notes.begin(), notes.end(),
                                 [this](const auto& note) { return note.first == key_; });
    if (text.empty()) {
        if (it == notes.end()) {
            return;
        }
        notes.erase(it);
    } else if (it != notes.end()) {
        it->second = std::move(text);
    } else {
        notes.emplace_back(key_, std::move(text));
    }
    board_->deliver();
}

Subscription StatusBoard::subscribe(StatusCallbacks callbacks) {
    std::lock_guard lock(state_->mutex);
    // The newcomer is brought up to date under the same lock that adds it, so it neither misses a
    // change nor hears one twice. An empty line is not sent.
    if (!state_->shown.empty() && callbacks.text) {
        callbacks.text(state_->shown);
    }
    if (state_->ready && callbacks.ready) {
        callbacks.ready();
    }
    Subscription subscription;
    subscription.board_ = state_;
    subscription.id_ = state_->next_id++;
    state_->subscribers.emplace_back(subscription.id_, std::move(callbacks));
    return subscription;
}

// Every change to the text or the notes ends in deliver, so shown is up to date whenever the mutex
// is free.
std::string StatusBoard::current() const {
    std::lock_guard lock(state_->mutex);
    return state_->shown;
}

bool StatusBoard::ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->ready;
}

StatusBoard& status_board() {
    static StatusBoard board;
    return board;
}

}  // namespace orvane::status
