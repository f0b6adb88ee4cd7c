#include "src/relay/unique_key.h"

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velmora {

std::string uniqueKey(std::string_view what) {
    static std::atomic<std::uint64_t> counter{0};
    return fmt::format("{}:{}:{}", what,
                       std::chrono::system_clock::now().time_since_epoch().count(), ++counter);
}

} // namespace velmora
