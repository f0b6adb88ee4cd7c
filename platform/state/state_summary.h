#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace velmora::platform {

// What --check tells about a state file.
struct StateSummary {
    std::string Path;
    int SchemaVersion = 0;                                          // 0: created, never used
    std::vector<std::pair<std::string, std::size_t>> RelaysWaiting; // by destination, by name
    std::size_t CachedMessages = 0;
};

} // namespace velmora::platform
