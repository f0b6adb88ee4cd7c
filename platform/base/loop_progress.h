#pragma once

#include <atomic>
#include <chrono>

namespace velmora {

// A loop's sign of life for the service watchdog. The loop ticks as it goes round; before a wait
// whose length it knows (a long poll, a back-off, a handshake), it ticks with that length as
// `quiet`, so the wait counts as progress. Lock-free; safe to use from any thread.
class LoopProgress {
public:
    using Clock = std::chrono::steady_clock;

    LoopProgress() noexcept : LoopProgress(Clock::now()) {}
    explicit LoopProgress(Clock::time_point start) noexcept { TickAt(start, {}); }

    void Tick(Clock::duration quiet = {}) noexcept { TickAt(Clock::now(), quiet); }
    // The latest tick describes the loop as it is now, so it replaces an earlier, longer quiet.
    void TickAt(Clock::time_point now, Clock::duration quiet) noexcept {
        quietUntil_.store((now + quiet).time_since_epoch().count(), std::memory_order_relaxed);
    }
    // Until when the loop has vouched for itself.
    Clock::time_point QuietUntil() const noexcept {
        return Clock::time_point(Clock::duration(quietUntil_.load(std::memory_order_relaxed)));
    }

private:
    std::atomic<Clock::rep> quietUntil_{0};
};

} // namespace velmora
