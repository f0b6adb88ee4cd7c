#include "src/app/health.h"

#include <fmt/core.h>

namespace velmora {

platform::HealthReport judgeHealth(std::chrono::steady_clock::time_point now,
                                   std::chrono::steady_clock::time_point started,
                                   std::optional<std::chrono::steady_clock::time_point> lastPoll,
                                   std::optional<std::chrono::steady_clock::time_point> openPoll,
                                   bool gatewayReady) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    // The token was verified with Telegram at start-up, so the start counts as a poll.
    auto reference = lastPoll ? std::max(*lastPoll, started) : started;
    const bool polling = openPoll && now - *openPoll < kPollFreshness;
    if (now - reference >= kPollFreshness && !polling) {
        auto age = duration_cast<seconds>(now - reference).count();
        return {false,
                lastPoll ? fmt::format("no Telegram poll has ended for {} s", age)
                         : fmt::format("no Telegram poll has ended since the start {} s ago", age)};
    }
    if (!gatewayReady)
        return {false, "the Discord gateway session is not ready"};
    return {true, ""};
}

platform::HealthReport withCatchup(platform::HealthReport report,
                                   std::chrono::steady_clock::time_point now,
                                   std::optional<std::chrono::steady_clock::time_point> heldSince) {
    if (!report.Healthy || !heldSince)
        return report;
    auto held = std::chrono::duration_cast<std::chrono::seconds>(now - *heldSince).count();
    return {false, fmt::format("the Discord catch-up has been held for {} s", held)};
}

} // namespace velmora
