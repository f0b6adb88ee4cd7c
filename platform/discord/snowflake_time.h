#pragma once

#include <chrono>
#include <cstdint>

namespace velmora::platform {

// How far ahead of this host's clock a snowflake's time may lie: clocks drift, but not by a day.
inline constexpr std::chrono::hours kSnowflakeAheadMargin{24};

// Whether a snowflake's time (its top 42 bits: milliseconds since Discord's epoch, 2015) lies
// past now plus margin: no message of the service has such an id, and one kept as the newest
// taken in would keep every later one out. Pure.
bool SnowflakeTooFarAhead(std::uint64_t id, std::chrono::system_clock::time_point now,
                          std::chrono::system_clock::duration margin = kSnowflakeAheadMargin);

// The smallest snowflake of that moment: messages posted from then on have ids at or above it.
std::uint64_t SnowflakeAt(std::chrono::system_clock::time_point when);

} // namespace velmora::platform
