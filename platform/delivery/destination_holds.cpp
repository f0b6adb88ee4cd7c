#include "platform/delivery/destination_holds.h"

namespace velmora::platform {

DestinationHolds::Hold DestinationHolds::Of(std::int64_t destination) const {
    std::lock_guard lock(mu_);
    auto hold = holds_.find(destination);
    return hold == holds_.end() ? Hold{} : hold->second;
}

void DestinationHolds::Set(std::int64_t destination, Clock::time_point until, Clock::time_point now,
                           const std::string& description) {
    std::lock_guard lock(mu_);
    std::erase_if(holds_,
                  [&](const auto& entry) { return entry.second.Until + kTakeTurnsFor <= now; });
    Hold& hold = holds_[destination];
    if (!hold.Turn)
        hold.Turn = std::make_shared<std::mutex>();
    if (until > hold.Until) {
        hold.Until = until;
        hold.Description = description;
    }
}

} // namespace velmora::platform
