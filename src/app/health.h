#pragma once

#include "platform/metrics/metrics_server.h"

#include <chrono>
#include <optional>

namespace velmora {

// The last getUpdates answer must be younger than this: a long poll returns within 60 s.
inline constexpr std::chrono::seconds kPollFreshness{120};

// /healthz: healthy when the last poll ended (or, before the first, the listener started)
// less than kPollFreshness ago and the gateway session is ready. Pure.
platform::HealthReport judgeHealth(std::chrono::steady_clock::time_point now,
                                   std::chrono::steady_clock::time_point started,
                                   std::optional<std::chrono::steady_clock::time_point> lastPoll,
                                   bool gatewayReady);

} // namespace velmora
