#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

namespace velmora::platform {

// When the next gateway connection attempt may start. Times are passed in, so tests move the
// clock. Not thread-safe.
// - After a session ended (a Reconnect request, a resumable close code, a dropped connection)
//   the next attempt goes at once: Discord asks for a prompt resume.
// - An attempt that failed (no READY or RESUMED) waits 1, 2, 4 ... s, up to the cap, less up to
//   a quarter at random so that clients do not come back in step. Any session that reached
//   READY or RESUMED starts that over: the server was back, so the next outage is a new one
//   and its first attempts must not inherit the long waits of the last.
// - A storm (the server ends every session right after READY or RESUMED) is paced: a session
//   shorter than kHealthySession gets the prompt attempt only when the one before it was not
//   short as well; after the second short one in a row the waits grow 1, 2, 4, 5, 5 ... s, on a
//   count of their own, until a session lasts: at most one reconnect in kStormWait.
// - After an Invalid Session (op 9), a random wait of 1 to 5 s instead, as Discord asks.
// - An attempt that will identify waits until kIdentifyInterval has passed since the last
//   Identify, and until fewer than kIdentifiesPerDay were sent in the last 24 hours (Discord
//   resets the token of a bot that goes past its daily session starts).
class GatewayPacer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kHealthySession{5};
    static constexpr std::chrono::seconds kStormWait{5}; // the longest wait within a storm
    static constexpr std::chrono::seconds kIdentifyInterval{5};
    static constexpr std::size_t kIdentifiesPerDay = 1000;

    GatewayPacer(std::chrono::seconds initialBackoff, std::chrono::seconds maxBackoff);

    // The wait before the next attempt. `identify`: it will identify rather than resume;
    // `random01` in [0, 1) places the wait after an Invalid Session, or the jitter of a back-off.
    std::chrono::milliseconds Delay(Clock::time_point now, bool identify, double random01);
    // An Identify was sent.
    void Identified(Clock::time_point now);
    // READY or RESUMED arrived.
    void SessionUp(Clock::time_point now);
    // The attempt ended, established or not; `invalidSession` when an Invalid Session ended it.
    void Ended(Clock::time_point now, bool invalidSession);

private:
    // 1 s doubling per step to the cap, less the jitter.
    std::chrono::milliseconds backoff(int steps, std::chrono::seconds cap, double random01) const;

    std::chrono::seconds initial_;
    std::chrono::seconds max_;
    int failures_ = 0;      // failed attempts since the last session
    int shortSessions_ = 0; // sessions in a row that ended within kHealthySession
    bool atOnce_ = true;    // the next attempt follows a session that was lost
    bool storm_ = false;    // the next attempt follows the second or later short session
    std::deque<Clock::time_point> identifies_; // the last 24 hours', oldest first
    std::optional<Clock::time_point> upSince_;
    bool invalidSession_ = false;
};

} // namespace velmora::platform
