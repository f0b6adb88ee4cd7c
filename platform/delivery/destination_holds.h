#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velmora::platform {

// Holds a service puts on a whole destination: Telegram's flood control holds a chat, so no send
// to it can succeed before the deadline, whoever sends. Read and set by the repeat policy's
// budgets (RepeatPolicy::Budget::WaitOutHold). Safe for concurrent use.
class DestinationHolds {
public:
    using Clock = std::chrono::steady_clock;

    // How long after a hold's deadline the deliveries to the destination still take turns: at
    // the deadline one finds out whether it is free instead of every waiting one.
    static constexpr std::chrono::seconds kTakeTurnsFor{120};

    struct Hold {
        Clock::time_point Until; // the epoch when the destination was never held
        std::string Description; // of the refusal that set it
        // The deliveries' turn while and for a while after the destination is held; none when
        // it never was.
        std::shared_ptr<std::mutex> Turn;
    };

    // The destination's hold as it is now.
    Hold Of(std::int64_t destination) const;
    // Holds the destination until then (a later hold already set stays); the holds whose
    // turns ended by now are forgotten.
    void Set(std::int64_t destination, Clock::time_point until, Clock::time_point now,
             const std::string& description);

private:
    mutable std::mutex mu_;
    std::unordered_map<std::int64_t, Hold> holds_; // guarded by mu_
};

} // namespace velmora::platform
