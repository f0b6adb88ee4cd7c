#include "platform/discord/gateway/gateway_pacer.h"

#include <algorithm>
#include <cstdint>

namespace velmora::platform {

using std::chrono::milliseconds;

GatewayPacer::GatewayPacer(std::chrono::seconds initialBackoff, std::chrono::seconds maxBackoff)
    : initial_(std::max(initialBackoff, std::chrono::seconds{1})),
      max_(std::max(maxBackoff, initial_)) {}

milliseconds GatewayPacer::backoff(int steps, std::chrono::seconds cap, double random01) const {
    std::chrono::seconds base = initial_;
    // Stopping at the cap keeps a long run of failures from overflowing the doubling. With
    // initial_ at 1 s, a 5 s cap and 4 steps, base runs 1, 2, 4, 8 and is cut to 5 s.
    for (int i = 1; i < steps && base < cap; ++i)
        base *= 2;
    base = std::min(base, cap);
    const double share = 1.0 - 0.25 * std::clamp(random01, 0.0, 1.0);
    return milliseconds{
        static_cast<std::int64_t>(static_cast<double>(milliseconds(base).count()) * share)};
}

milliseconds GatewayPacer::Delay(Clock::time_point now, bool identify, double random01) {
    milliseconds delay{0};
    if (invalidSession_) {
        // Cleared on reading, so a second Delay for the same attempt would lose this wait.
        invalidSession_ = false;
        delay = milliseconds{1000} +
                milliseconds{static_cast<std::int64_t>(std::clamp(random01, 0.0, 1.0) * 4000)};
    } else if (!atOnce_) {
        // A storm's waits grow with the storm alone, a failure's with the failures. The server
        // of a storm is up: a reconnect every kHealthySession is pace enough, and a run of
        // faults that merely look like one costs seconds, not half minutes.
        delay = storm_ ? backoff(shortSessions_ - 1, std::min(max_, kStormWait), random01)
                       : backoff(failures_, max_, random01);
    }
    if (!identify)
        return delay;
    constexpr auto kDay = std::chrono::hours{24};
    while (!identifies_.empty() && now - identifies_.front() >= kDay)
        identifies_.pop_front();
    const auto waitUntil = [&](Clock::time_point allowed) {
        if (allowed > now)
            delay = std::max(delay, std::chrono::ceil<milliseconds>(allowed - now));
    };
    if (!identifies_.empty())
        waitUntil(identifies_.back() + kIdentifyInterval);
    // The 1000th newest Identify must turn a day old before another may go.
    if (identifies_.size() >= kIdentifiesPerDay)
        waitUntil(identifies_[identifies_.size() - kIdentifiesPerDay] + kDay);
    return delay;
}

void GatewayPacer::Identified(Clock::time_point now) {
    identifies_.push_back(now);
    while (identifies_.size() > kIdentifiesPerDay)
        identifies_.pop_front();
}

void GatewayPacer::SessionUp(Clock::time_point now) {
    upSince_ = now;
    failures_ = 0;
}

void GatewayPacer::Ended(Clock::time_point now, bool invalidSession) {
    invalidSession_ = invalidSession;
    if (!upSince_) {
        ++failures_;
        atOnce_ = false;
        storm_ = false;
        return;
    }
    const auto up = now - *upSince_;
    upSince_.reset();
    shortSessions_ = up < kHealthySession ? shortSessions_ + 1 : 0;
    storm_ = shortSessions_ > 1;
    atOnce_ = !storm_;
}

} // namespace velmora::platform
