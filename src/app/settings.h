#pragma once

#include "platform/base/result.h"
#include "src/bridge/bridge.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velmora {

using Getenv = std::function<std::string(const char*)>;

// Where the metrics endpoint listens: a host name or IP literal (IPv6 without brackets) and a
// port.
struct ListenAddress {
    std::string Host;
    std::uint16_t Port = 0;
};

// Settings of the bridge's own beyond the service identifiers.
struct ServiceSettings {
    BridgeSettings Bridge;
    std::size_t MessageCacheLimit = 10000;
    std::chrono::seconds StopTimeout{20};
    std::optional<ListenAddress> MetricsAddr;
    std::string StateFile;          // empty: nothing is kept across a restart
    std::size_t CatchupLimit = 500; // Discord messages read back after downtime, at most
};

// How long DELIVERY_RETRY_LIMIT may be: a day in memory, a week with a state file, where the
// relays wait on disk.
inline constexpr std::uint64_t kRetryLimitInMemory = 86'400;
inline constexpr std::uint64_t kRetryLimitWithState = 7 * 86'400;

// Reads and checks every optional setting of the bridge's own (values trimmed; a trailing slash
// of a URL ignored). The error names the variable and what it expects.
Result<ServiceSettings> readServiceSettings(const Getenv& getenv);

// "host:port", "[v6]:port"; the port 1 to 65535.
Result<ListenAddress> parseListenAddress(std::string_view value);

// An http:// or https:// base address with a host, an optional port and path, and no white
// space, control characters, query or fragment. Returns it without trailing slashes.
Result<std::string> parseServiceUrl(std::string_view value);

} // namespace velmora
