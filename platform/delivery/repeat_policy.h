#pragma once

#include "platform/base/result.h"
#include "platform/delivery/destination_holds.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::platform {

// The one place that decides whether a delivery is repeated, after how long, and when its budget
// (DELIVERY_RETRY_LIMIT) is spent. Every delivery path (Discord posts, Telegram sends, getFile,
// the webhook's posts) asks it; flood control and 429 holds are waited through it too, Telegram's
// hold of a whole chat included (a budget started for that chat waits it out and counts it).
//
// Waiting for an allowance a service announced ahead of time (a route's used-up bucket) is not a
// repeat and is not asked here: it is always waited for.

enum class RepeatService { Telegram, Discord };

// What went wrong with one attempt.
struct AttemptFailure {
    enum Kind {
        NotSent,     // the request cannot have reached the server
        LostAnswer,  // the request went out, the answer was lost: it may have been carried out
        Status,      // the service answered with an error status (or Bot API error_code)
        RateLimited, // 429 / flood control; RetryAfter is the wait the service named, if any
        Corrected,   // refused for a cause the caller puts right before a repeat (Code names
                     // the cause: a webhook's refused author name, a webhook deleted meanwhile)
    } What = Status;
    std::int64_t Code = 0; // for Status and Corrected
    std::optional<std::chrono::steady_clock::duration> RetryAfter;
    // The service's words for a RateLimited failure: what a delivery held past its budget by the
    // hold this failure sets is refused with.
    std::string Description;

    // The failure of a transport error value (its kind).
    static AttemptFailure OfTransport(const Error& error);
};

// Clock and sleep, injected so tests move time without sleeping.
struct RepeatTiming {
    using Clock = std::chrono::steady_clock;
    std::function<Clock::time_point()> Now;
    std::function<void(Clock::duration)> Sleep;
    // Ends the sleeps in progress and makes later ones return at once, so that relays a stop
    // gave up on unwind (and their files are removed) instead of waiting out a back-off or a
    // flood control. Empty when the timing has nothing to interrupt. Safe from any thread.
    std::function<void()> Interrupt;
    // The steady clock; sleeps that Interrupt ends, shared by every copy.
    static RepeatTiming System();
};

class RepeatPolicy {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr Clock::duration kFirstBackoff = std::chrono::seconds(1);
    static constexpr Clock::duration kLongestBackoff = std::chrono::seconds(30);
    // Least wait after a 429 without a usable wait: Discord's doubles with each further 429 of the
    // same post, Telegram's flood control waits at least a second.
    static constexpr Clock::duration kDiscordRateLimitFloor = std::chrono::milliseconds(500);
    static constexpr Clock::duration kTelegramFloodFloor = std::chrono::seconds(1);

    // The back-off after the n-th failure in a row (n from 1): 1, 2, 4 ... capped at 30 s.
    static Clock::duration Backoff(int failures);

    // Whether a failure of service may be repeated at all. idempotent: the call changes nothing
    // (getFile), so a lost answer may be repeated too. A correction is repeated at once, once per
    // cause.
    static bool Repeatable(RepeatService service, const AttemptFailure& failure, bool idempotent);

    // One delivery's account: what it waited so far and its next back-off. Not thread-safe; one
    // per delivery.
    class Budget {
    public:
        struct Repeat {
            Clock::duration After;
            bool RateLimit; // a hold the service asked for, not a back-off
            // The wait is the destination's hold: WaitOutHold waits it out, with the other
            // deliveries to it, and counts it then.
            bool Held = false;
        };
        // The wait before repeating after failure, or nothing when the delivery ends here (not
        // repeatable, or the wait would pass the budget; a wait that would pass it is not
        // started). Counts the wait as spent, but for a Held one. A 429 of a held destination
        // holds it for every delivery to it, whether or not this one waits.
        std::optional<Repeat> Next(const AttemptFailure& failure, bool idempotent = false);
        // Before each attempt of a delivery to a held destination: waits while the service holds
        // it, taking turns with the other deliveries to it after a 429 (turn then holds the turn
        // until the attempt is made, and is to be released before any back-off). announce, when
        // given, is told the wait before it starts. The time slept, counted as spent; or the
        // hold's refusal when it outlasts the budget. Zero at once without a destination.
        Result<Clock::duration>
        WaitOutHold(std::unique_lock<std::mutex>& turn,
                    const std::function<void(Clock::duration)>& announce = {});
        // Whether a further wait of this length still fits the budget.
        bool Fits(Clock::duration wait) const {
            return waited_ <= limit_ && wait <= limit_ - waited_;
        }
        // Records a wait spent elsewhere (a held route, a chat under flood control).
        void Spend(Clock::duration wait) { waited_ += wait; }
        Clock::duration Waited() const { return waited_; }
        Clock::duration Left() const {
            return waited_ >= limit_ ? Clock::duration::zero() : limit_ - waited_;
        }

    private:
        friend class RepeatPolicy;
        Budget(const RepeatPolicy& policy, RepeatService service, Clock::duration limit,
               std::optional<std::int64_t> destination)
            : policy_(&policy), service_(service), limit_(limit), destination_(destination) {}
        std::optional<Repeat> nextOfRead(const AttemptFailure& failure);
        std::optional<Repeat> nextOfCorrection(const AttemptFailure& failure);
        const RepeatPolicy* policy_;
        RepeatService service_;
        Clock::duration limit_;
        std::optional<std::int64_t> destination_;
        unsigned corrected_ = 0; // the causes corrected, one bit each
        bool read_ = false;
        int badGatewayLeft_ = 0; // of a read
        Clock::duration waited_{0};
        int failures_ = 0;
        Clock::duration rateLimitFloor_ = kDiscordRateLimitFloor;
    };

    // Copies share the destinations' holds.
    explicit RepeatPolicy(Clock::duration limit, RepeatTiming timing = RepeatTiming::System())
        : limit_(limit), timing_(std::move(timing)), holds_(std::make_shared<DestinationHolds>()) {}

    Budget Start(RepeatService service) const { return Budget(*this, service, limit_, {}); }
    // A delivery to a destination the service may hold as a whole (a Telegram chat, whose
    // flood control holds every send to it): its 429s hold the destination, and WaitOutHold
    // waits for the holds within the budget.
    Budget Start(RepeatService service, std::int64_t destination) const {
        return Budget(*this, service, limit_, destination);
    }
    // A read's account (GET /gateway, the check's reads), outside DELIVERY_RETRY_LIMIT: a 429 is
    // waited out as often as it comes, for the wait the service names (never less than the
    // floors above); a 502 is repeated at once, at most badGatewayRepeats times, since the
    // caller paces what follows (the gateway's reconnects back off); nothing else is repeated.
    Budget StartRead(RepeatService service, int badGatewayRepeats) const;
    Clock::duration Limit() const { return limit_; }
    Clock::time_point Now() const { return timing_.Now(); }
    void Sleep(Clock::duration wait) const {
        if (wait > Clock::duration::zero())
            timing_.Sleep(wait);
    }
    const RepeatTiming& Timing() const { return timing_; }

private:
    Clock::duration limit_;
    RepeatTiming timing_;
    std::shared_ptr<DestinationHolds> holds_;
};

} // namespace velmora::platform
