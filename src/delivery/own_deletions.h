#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

namespace velmora {

// The Discord messages the bridge deleted itself (the posts an edited relay no longer needs),
// so that the gateway's echo of each deletion is not taken for a user's: it is neither logged
// nor looked up in the message map. Holds the latest kLimit; safe for concurrent use.
class OwnDeletions {
public:
    static constexpr std::size_t kLimit = 256;

    // Before the request goes: the gateway's event may come before the answer.
    void Deleting(const std::string& messageID);
    // Whether a deletion event for messageID is the echo of one of ours; true once for each.
    bool TakeEcho(const std::string& messageID);

private:
    std::mutex mu_;
    std::deque<std::string> order_; // oldest first
    std::unordered_set<std::string> ids_;
};

} // namespace velmora
