#pragma once

#include "platform/base/result.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::platform {

// Upper bound for one inflated gateway payload; a larger one is refused rather than grown into.
// Far above what Discord sends (a few kilobytes, a READY of a big bot a few hundred).
inline constexpr std::size_t kMaxInflatedPayload = std::size_t{8} << 20;

// Inflates one complete zlib stream (header, deflate data, Adler-32 trailer). Fails for a
// truncated or corrupt stream, bytes after its end, and output beyond maxOutput.
Result<std::string> InflateZlib(std::string_view compressed,
                                std::size_t maxOutput = kMaxInflatedPayload);

} // namespace velmora::platform
