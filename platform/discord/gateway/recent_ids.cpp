#include "platform/discord/gateway/recent_ids.h"

namespace velmora::platform {

bool RecentIds::Insert(const std::string& id) {
    if (id.empty() || capacity_ == 0)
        return true;
    if (!ids_.insert(id).second)
        return false;
    order_.push_back(id);
    if (order_.size() > capacity_) {
        ids_.erase(order_.front());
        order_.pop_front();
    }
    return true;
}

} // namespace velmora::platform
