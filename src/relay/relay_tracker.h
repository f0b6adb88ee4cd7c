#pragma once

#include "platform/metrics/metrics.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velmora {

// The relays in flight, so that a stop can wait for them and name the ones it gives up on.
// Safe for concurrent use.
class RelayTracker {
public:
    explicit RelayTracker(platform::Metrics& metrics) : metrics_(metrics) {}
    RelayTracker(const RelayTracker&) = delete;
    RelayTracker& operator=(const RelayTracker&) = delete;

    // One relay, from construction to destruction.
    class Relay {
    public:
        Relay(RelayTracker& tracker, std::string description);
        ~Relay();
        Relay(const Relay&) = delete;
        Relay& operator=(const Relay&) = delete;
        // Whether a stop gave up on it (GiveUp): its failure from then on is the stop's cut, not
        // a loss, so a relay kept in the state file stays there for the next start.
        bool GivenUp() const;

    private:
        RelayTracker& tracker_;
        std::uint64_t id_;
    };

    // Waits until no relay is in flight or the deadline passes; true when none is left.
    bool WaitIdle(std::chrono::steady_clock::time_point deadline);
    // Descriptions of the relays in flight, oldest first.
    std::vector<std::string> InFlight() const;
    // The same, each marked as given up by the stop.
    std::vector<std::string> GiveUp();

private:
    platform::Metrics& metrics_;
    mutable std::mutex mu_;
    std::condition_variable idle_;
    struct Tracked {
        std::string Description;
        bool GivenUp = false;
    };
    std::map<std::uint64_t, Tracked> relays_;
    std::uint64_t next_ = 0;
};

} // namespace velmora
