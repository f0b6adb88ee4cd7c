/*
 * Compares ids with clock times and builds ids from them, both by way of milliseconds counted from
 * the same epoch.
 */
#include "platform/discord/snowflake_time.h"

namespace velmora::platform {
namespace {

// 2015-01-01T00:00:00Z in milliseconds since the Unix epoch.
constexpr std::int64_t kDiscordEpochMs = 1420070400000;

std::int64_t unixMs(std::chrono::system_clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

} // namespace

bool SnowflakeTooFarAhead(std::uint64_t id, std::chrono::system_clock::time_point now,
                          std::chrono::system_clock::duration margin) {
    const std::int64_t latest =
        unixMs(now + margin) - kDiscordEpochMs; // the latest time an id may carry
    // A clock set before 2015 makes every id too far ahead; cast to unsigned, the negative value
    // would let them all pass.
    if (latest < 0)
        return true;
    return (id >> 22) > static_cast<std::uint64_t>(latest);
}

std::uint64_t SnowflakeAt(std::chrono::system_clock::time_point when) {
    const std::int64_t since = unixMs(when) - kDiscordEpochMs;
    // Low 22 bits stay zero: 1000 ms after the epoch gives 4194304000.
    return since <= 0 ? 0 : static_cast<std::uint64_t>(since) << 22;
}

} // namespace velmora::platform
