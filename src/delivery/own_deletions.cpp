#include "src/delivery/own_deletions.h"

#include <algorithm>

namespace velmora {

void OwnDeletions::Deleting(const std::string& messageID) {
    std::lock_guard lock(mu_);
    if (!ids_.insert(messageID).second)
        return;
    order_.push_back(messageID);
    if (order_.size() > kLimit) {
        ids_.erase(order_.front());
        order_.pop_front();
    }
}

bool OwnDeletions::TakeEcho(const std::string& messageID) {
    std::lock_guard lock(mu_);
    if (ids_.erase(messageID) == 0)
        return false;
    order_.erase(std::find(order_.begin(), order_.end(), messageID));
    return true;
}

} // namespace velmora
