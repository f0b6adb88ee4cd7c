#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora::platform {

// Discord refuses message content past 2,000 characters, 4,000 for Nitro users.
inline constexpr std::size_t kMaxMessageCharacters = 4000;

// Cuts content to limit code points (at a character boundary; invalid UTF-8 counts a byte as
// one). Returns how many characters it had when it was cut, 0 when it fitted.
std::size_t CutToCharacters(std::string& content, std::size_t limit);

// Cuts content to kMaxMessageCharacters code points (at a character boundary; invalid UTF-8
// counts a byte as one). Returns how many characters the content had when it was cut, 0 when
// it fitted. For what a server sent that Discord itself would never have accepted.
std::size_t CutToMessageLimit(std::string& content);

// How far ahead of this host's clock a message id may lie: clocks differ by seconds, not this.
inline constexpr std::chrono::hours kSnowflakeFutureMargin{1};

// Whether the time in a snowflake (its top 42 bits, milliseconds since 2015-01-01 UTC) lies
// more than kSnowflakeFutureMargin after `now`. Such an id was never made by Discord, and kept
// as the newest message it would hide every later one. Every path that takes message ids in
// (the gateway, history pages) asks this one function. Pure.
bool SnowflakeFromTheFuture(std::uint64_t id, std::chrono::system_clock::time_point now);

// The smallest snowflake of that moment: messages posted from then on have ids at or above it.
std::uint64_t SnowflakeAt(std::chrono::system_clock::time_point when);

} // namespace velmora::platform
