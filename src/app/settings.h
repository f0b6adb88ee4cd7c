#pragma once

#include "platform/base/result.h"
#include "src/bridge/bridge.h"

#include <cstddef>
#include <functional>
#include <string>

namespace velmora {

using Getenv = std::function<std::string(const char*)>;

// Settings of the bridge's own beyond the service identifiers: service addresses, the stall
// limit, the cache bound and mention handling.
struct ServiceSettings {
    BridgeSettings Bridge;
    std::size_t MessageCacheLimit = 10000;
};

// Reads TELEGRAM_API_URL, DISCORD_API_URL, HTTP_STALL_TIMEOUT, MESSAGE_CACHE_LIMIT and
// DISCORD_ALLOW_MENTIONS (trimmed; a trailing slash of a URL ignored). The error names the
// variable and what it expects.
Result<ServiceSettings> readServiceSettings(const Getenv& getenv);

} // namespace velmora
