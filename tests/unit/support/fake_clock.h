#pragma once

#include "platform/delivery/repeat_policy.h"
#include "platform/discord/discord_rate_limiter.h"

#include <chrono>
#include <mutex>

namespace velmora::testing {

// A steady clock that only moves when something sleeps on it: every sleep and every timed wait
// returns at once with the clock moved to its end. Safe for concurrent use.
class FakeClock {
public:
    using Clock = std::chrono::steady_clock;

    Clock::time_point Now() const {
        std::lock_guard lock(mu_);
        return now_;
    }
    // How far the clock moved since it was made.
    Clock::duration Elapsed() const { return Now() - Clock::time_point{}; }
    void Advance(Clock::duration by) {
        std::lock_guard lock(mu_);
        now_ += by;
    }
    void AdvanceTo(Clock::time_point to) {
        std::lock_guard lock(mu_);
        if (to > now_)
            now_ = to;
    }

    platform::RepeatTiming Repeat() {
        return {[this] { return Now(); }, [this](Clock::duration wait) { Advance(wait); }, {}};
    }
    platform::DiscordRateLimiter::Timing Limiter() {
        return {[this] { return Now(); },
                [this](std::unique_lock<std::mutex>&, std::condition_variable&,
                       Clock::time_point deadline) { AdvanceTo(deadline); }};
    }

private:
    mutable std::mutex mu_;
    Clock::time_point now_{};
};

} // namespace velmora::testing
