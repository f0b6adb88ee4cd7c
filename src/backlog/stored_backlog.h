#pragma once

#include "platform/state/state_store.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora {

// The relays of one outbox that wait in the state file but not in memory: those of the start,
// and those past the outbox's bound while it runs (a long outage). They are fed into the outbox
// from a thread of its own as room frees, so that neither start-up nor the listeners wait for
// room however long the backlog is (its relays wait on disk, their sources confirmed), and
// memory holds no more than the outbox's bound. While it feeds, a new relay is only stored: the
// feed takes it in its turn, so the outbox keeps the order of receipt. Safe for concurrent use.
class StoredBacklog {
public:
    // Puts one stored relay in the outbox, waiting for room; false once the outbox is closed.
    using Load = std::function<bool(platform::OutboxRelay relay)>;

    StoredBacklog(platform::StateStore& store, std::string destination, Load load);
    // Stops feeding and waits for the thread; the outbox must be closed or have room.
    ~StoredBacklog();
    StoredBacklog(const StoredBacklog&) = delete;
    StoredBacklog& operator=(const StoredBacklog&) = delete;

    // Relays an outbox keeps in memory at most with a state file (its bound); past them new
    // ones are left to the feed. Enough for the next deliveries, few enough to keep a long
    // burst's memory flat.
    static constexpr std::size_t kInMemory = 100;

    // Starts the feed when relays wait; returns how many did.
    std::size_t Start();
    // Takes nothing more from the file (a stop): what is not in the outbox yet stays there. The
    // relays kept in memory (see Keep) are put in the outbox now.
    void Stop();
    // Held while a new relay is written: the feed cannot end meanwhile, so it cannot miss one.
    [[nodiscard]] std::unique_lock<std::mutex> Hold();
    // Under Hold(): true while a new relay must be left to the feed.
    bool Feeding() const { return feeding_; }
    // Under Hold(), not feeding: a stored relay put in the outbox, the newest there.
    void Queued(std::int64_t sequence) { lastQueued_ = sequence; }
    // Under Hold(), not feeding: the outbox is full, so what is stored after the last relay
    // queued is left to the feed.
    void FeedAfterQueued();
    // Under Hold(), while feeding: a relay that could not be stored (a full disk) goes into the
    // outbox from here once the backlog is in, so it still comes after it.
    void Keep(std::function<void()> enqueue);
    // Whether the feed ended (everything stored is in the outbox) before the deadline.
    bool WaitFed(std::chrono::steady_clock::time_point deadline);

private:
    // Under mu_.
    void startLocked(std::int64_t after);
    void run(std::int64_t after);
    // Under mu_: ends the feed when nothing more waits after `after`; false when more does.
    bool finishLocked(std::int64_t after);
    void releaseKeptLocked();

    platform::StateStore& store_;
    const std::string destination_;
    const Load load_;
    std::mutex mu_;
    std::condition_variable changed_;
    bool feeding_ = false;                    // guarded by mu_
    bool stopped_ = false;                    // guarded by mu_
    std::int64_t lastQueued_ = 0;             // guarded by mu_
    std::vector<std::function<void()>> kept_; // guarded by mu_
    std::thread feeder_;
};

} // namespace velmora
