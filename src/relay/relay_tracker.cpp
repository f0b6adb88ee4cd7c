#include "src/relay/relay_tracker.h"

namespace velmora {

RelayTracker::Relay::Relay(RelayTracker& tracker, std::string description) : tracker_(tracker) {
    {
        std::lock_guard lock(tracker_.mu_);
        id_ = tracker_.next_++;
        tracker_.relays_.emplace(id_, Tracked{std::move(description)});
    }
    tracker_.metrics_.RelayStarted();
}

RelayTracker::Relay::~Relay() {
    tracker_.metrics_.RelayFinished();
    // Notified under the lock: a stop that sees no relay left may destroy the tracker at once.
    std::lock_guard lock(tracker_.mu_);
    tracker_.relays_.erase(id_);
    tracker_.idle_.notify_all();
}

bool RelayTracker::Relay::GivenUp() const {
    std::lock_guard lock(tracker_.mu_);
    auto at = tracker_.relays_.find(id_);
    return at != tracker_.relays_.end() && at->second.GivenUp;
}

bool RelayTracker::WaitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return idle_.wait_until(lock, deadline, [this] { return relays_.empty(); });
}

std::vector<std::string> RelayTracker::InFlight() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [id, relay] : relays_)
        out.push_back(relay.Description);
    return out;
}

std::vector<std::string> RelayTracker::GiveUp() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& [id, relay] : relays_) {
        relay.GivenUp = true;
        out.push_back(relay.Description);
    }
    return out;
}

} // namespace velmora
