#pragma once

#include "src/delivery/relay_ticket.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora {

// One destination's queue (the main Discord channel, the reaction channel, the Telegram chat):
// relays are delivered one at a time, in the order they were pushed, on a thread of the
// outbox's own, so that the listeners never wait for a delivery. Bounded: past the bound, Push
// waits, so memory stays bounded and nothing is dropped. Safe for concurrent use.
class Outbox {
public:
    struct Relay {
        std::string Description;       // for the stop's "abandoned" line
        std::function<void()> Deliver; // delivers, or logs the relay as lost; never throws out
        RelayTicketPtr Ticket;         // of the source, if it is to be confirmed
        std::chrono::steady_clock::time_point Since{}; // when pushed; set by Push
        // Set: a later relay of the same key that is pushed while this one waits takes its
        // place (an edit of the same message: only the latest goes). Replaced is then called,
        // on the pushing thread, and this relay's ticket goes with the one taking its place.
        std::string MergeKey{};
        std::function<void()> Replaced{};
    };

    static constexpr std::size_t kDefaultBound = 1000;

    explicit Outbox(std::string name, std::size_t bound = kDefaultBound);
    // Closes and waits for the relay in progress.
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // Queues the relay, waiting while the outbox is full, or puts it in the place of a waiting
    // one of the same MergeKey. False when the outbox was closed first: the relay is then
    // abandoned.
    bool Push(Relay relay);

    // A relay is about to be pushed (its listener is composing it): an idle worker is woken now,
    // so that the wake-up overlaps the composing instead of following the push. It then waits
    // for the relay, awake, for at most half a millisecond. Costs nothing when busy.
    void Expect();

    // Waits until nothing is queued or in progress, or the deadline passes; true when drained.
    bool Drain(std::chrono::steady_clock::time_point deadline);

    // Takes no further relay; the queued ones are abandoned and their descriptions returned,
    // oldest first. The one in progress (see InProgress) runs on.
    std::vector<std::string> Close();

    // The relay being delivered, if any.
    std::optional<std::string> InProgress() const;

    // Waits until the outbox's thread ended (after Close) or the deadline; true when it did.
    bool Join(std::chrono::steady_clock::time_point deadline);

    std::size_t Queued() const;
    // Waiting or being delivered, and since when the oldest of them was pushed.
    struct Backlog {
        std::size_t Relays = 0;
        std::optional<std::chrono::steady_clock::time_point> OldestSince;
    };
    Backlog Waiting() const;
    const std::string& Name() const { return name_; }

private:
    void run();
    void awaitExpected() const;

    const std::string name_;
    const std::size_t bound_;
    mutable std::mutex mu_;
    // Two conditions, so that a push wakes the worker alone and the worker wakes only those
    // waiting for room, the drain or the end; both are notified after mu_ is released, so the
    // woken thread does not at once block on the mutex its waker still holds.
    std::condition_variable work_;          // the worker: a relay queued, or closed
    std::condition_variable settled_;       // Push (room), Drain (nothing left), Join (ended)
    std::deque<Relay> queue_;               // guarded by mu_
    std::optional<std::string> inProgress_; // guarded by mu_
    std::chrono::steady_clock::time_point inProgressSince_{}; // guarded by mu_
    bool closed_ = false;                                     // guarded by mu_
    bool expected_ = false;                                   // guarded by mu_; see Expect
    std::atomic<bool> queued_{false}; // !queue_.empty(), read without mu_ by awaitExpected
    bool ended_ = false;              // guarded by mu_
    std::thread worker_;
};

} // namespace velmora
