#pragma once

#include "src/delivery/prepare_window.h"
#include "src/delivery/prepared_media.h"
#include "src/delivery/relay_ticket.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora {

// One destination's queue (the main Discord channel, the reaction channel, the Telegram chat):
// relays are delivered one at a time, in the order they were pushed, on a thread of the
// outbox's own, so that the listeners never wait for a delivery. Meanwhile
// the relays waiting behind the one delivered are prepared (their files fetched) on prepare
// threads, several at once within the window, so that a slow file holds up its chat about once, not
// once per message. Bounded: past the bound, Push waits, so memory stays bounded and nothing is
// dropped. Safe for concurrent use.
class Outbox {
public:
    struct Relay {
        std::string Description; // for the stop's "abandoned" line
        // Optional: fetches the relay's files (and a Telegram file's link first) ahead of its
        // turn, on one of the outbox's prepare threads, while the window allows; at its turn on
        // the outbox's thread when it did not. Never throws.
        std::function<PreparedMedia()> Prepare;
        // At its turn, one at a time in push order, with what Prepare made (empty when there is
        // no Prepare): delivers, or logs the relay as lost; never throws out. Files it does not
        // hand over are removed with the vector.
        std::function<void(PreparedMedia)> Deliver;
        RelayTicketPtr Ticket;                         // of the source, if it is to be confirmed
        std::chrono::steady_clock::time_point Since{}; // when pushed; set by Push
        std::uint64_t ExpectedBytes = 0; // known sizes, for the byte window (0 = unknown)
        std::size_t ExpectedFiles = 0;   // files Prepare fetches, for the descriptor reserve
        // Set: a later relay of the same key that is pushed while this one waits takes its
        // place (an edit of the same message: only the latest goes). Replaced is then called,
        // on the pushing thread, and this relay's ticket goes with the one taking its place.
        std::string MergeKey{};
        std::function<void()> Replaced{};
    };

    static constexpr std::size_t kDefaultBound = 1000;

    // threadAtFirstRelay: the outbox's thread starts with its first relay rather than now, so
    // that an outbox nothing is sent to (a route's, idle) costs no thread.
    explicit Outbox(std::string name, std::size_t bound = kDefaultBound, PrepareWindow window = {},
                    bool threadAtFirstRelay = false);
    // Closes and waits for the relay in progress and the preparations.
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // Queues the relay, waiting while the outbox is full, or puts it in the place of a waiting
    // one of the same MergeKey. False when the outbox was closed first: the relay is then
    // abandoned.
    bool Push(Relay relay);

    // Waits until nothing is queued or in progress, or the deadline passes; true when drained.
    bool Drain(std::chrono::steady_clock::time_point deadline);

    // Takes no further relay; the queued ones are abandoned and their descriptions returned,
    // oldest first (their files go, those still being fetched when the fetch ends). The one in
    // progress (see InProgress) runs on.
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
    struct Entry;
    using EntryPtr = std::shared_ptr<Entry>;

    void run();
    // Under mu_: hands the relays the window lets go ahead, oldest first, to prepare threads.
    void schedule();
    // Under mu_: the entry no longer counts in the window.
    void leaveWindow(Entry& entry);
    void prepareAhead();
    static PreparedMedia prepare(const Relay& relay);
    void joinExited();

    const std::string name_;
    const std::size_t bound_;
    const PrepareWindow window_;
    mutable std::mutex mu_;
    // Two conditions, so that a push wakes the worker alone and the worker wakes only those
    // waiting for room, the drain or the end; both are notified after mu_ is released, so the
    // woken thread does not at once block on the mutex its waker still holds.
    std::condition_variable work_;          // the worker: a relay queued, or closed
    std::condition_variable settled_;       // Push (room), Drain (nothing left), Join (ended)
    std::condition_variable prepared_;      // the worker: the relay it waits for is prepared
    std::condition_variable prepareWork_;   // idle prepare threads: a relay to prepare
    std::deque<EntryPtr> queue_;            // guarded by mu_
    std::deque<EntryPtr> toPrepare_;        // guarded by mu_; queued, not begun, in push order
    std::deque<EntryPtr> ready_;            // guarded by mu_; let go ahead, not yet taken
    WindowLoad ahead_;                      // guarded by mu_
    std::optional<std::string> inProgress_; // guarded by mu_
    std::chrono::steady_clock::time_point inProgressSince_{}; // guarded by mu_
    bool closed_ = false;                                     // guarded by mu_
    bool ending_ = false; // guarded by mu_; the destructor: prepare threads end
    bool ended_ = false;  // guarded by mu_
    // Prepare threads, started when there is something to fetch and ended when idle a while.
    std::list<std::thread> preparers_; // guarded by mu_
    std::vector<std::thread> exited_;  // guarded by mu_; ended, to be joined
    std::size_t idlePreparers_ = 0;    // guarded by mu_
    std::thread worker_;               // started by the first Push, under mu_
};

} // namespace velmora
