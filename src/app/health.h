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

// The report, unhealthy too while the Discord catch-up has been held (waiting to repeat a
// read) since heldSince: live messages may have gone ahead of messages not yet read back. Pure.
platform::HealthReport withCatchup(platform::HealthReport report,
                                   std::chrono::steady_clock::time_point now,
                                   std::optional<std::chrono::steady_clock::time_point> heldSince);

} // namespace velmora
