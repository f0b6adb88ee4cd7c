#pragma once

#include "platform/metrics/metrics_server.h"

#include <chrono>
#include <optional>

namespace velmora {

// The last getUpdates answer must be younger than this: a long poll returns within 60 s.
inline constexpr std::chrono::seconds kPollFreshness{120};

// /healthz: healthy when the gateway session is ready and Telegram is polled: the last poll
// ended (or, before the first, the listener started) less than kPollFreshness ago, or a poll the
// server accepted less than kPollFreshness ago is still open (a long poll after an outage counts
// at once, not when its 60 s are over). Pure.
platform::HealthReport judgeHealth(std::chrono::steady_clock::time_point now,
                                   std::chrono::steady_clock::time_point started,
                                   std::optional<std::chrono::steady_clock::time_point> lastPoll,
                                   std::optional<std::chrono::steady_clock::time_point> openPoll,
                                   bool gatewayReady);

} // namespace velmora
