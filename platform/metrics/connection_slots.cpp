#include "platform/metrics/connection_slots.h"

#include <algorithm>

namespace velmora::platform {

std::shared_ptr<ConnectionSlot> ConnectionSlots::Open() {
    return slots_.emplace_back(std::make_shared<ConnectionSlot>());
}

void ConnectionSlots::Closed(const std::shared_ptr<ConnectionSlot>& slot) {
    slots_.remove(slot);
}

bool ConnectionSlots::CloseOldestWaiting() {
    auto oldest = std::find_if(slots_.begin(), slots_.end(),
                               [](const auto& slot) { return slot->Waiting && slot->Close; });
    if (oldest == slots_.end())
        return false;
    // Taken off at once: it is no longer a candidate while its coroutine unwinds.
    auto slot = *oldest;
    slots_.erase(oldest);
    slot->Close();
    return true;
}

} // namespace velmora::platform
