#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>

namespace velmora::platform {

// The last `capacity` ids seen, oldest forgotten first: a resume replays what the server thinks
// the client missed, which may be messages it has already handed on. Not thread-safe.
class RecentIds {
public:
    explicit RecentIds(std::size_t capacity) : capacity_(capacity) {}

    // True when `id` is new (it is remembered from now on); false when it was seen recently.
    // An empty id is always new and never remembered.
    bool Insert(const std::string& id);

private:
    std::size_t capacity_;
    std::deque<std::string> order_;
    std::unordered_set<std::string> ids_;
};

} // namespace velmora::platform
