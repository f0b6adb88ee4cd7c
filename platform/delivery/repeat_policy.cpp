#include "platform/delivery/repeat_policy.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace velmora::platform {

AttemptFailure AttemptFailure::OfTransport(const Error& error) {
    AttemptFailure failure;
    switch (error.Kind()) {
    case ErrorKind::NotSent:
        failure.What = NotSent;
        break;
    case ErrorKind::Interrupted:
        failure.What = LostAnswer;
        break;
    case ErrorKind::Other:
    case ErrorKind::Refused: // set only for the start-up token check, never a delivery
        // Nothing known of what reached the server (a local failure, a cancelled transfer).
        failure.What = Status;
        failure.Code = 0;
        break;
    }
    return failure;
}

RepeatTiming RepeatTiming::System() {
    struct Sleeps {
        std::mutex mu;
        std::condition_variable interrupted;
        bool over = false;
    };
    auto sleeps = std::make_shared<Sleeps>();
    return {[] { return Clock::now(); },
            [sleeps](Clock::duration wait) {
                std::unique_lock lock(sleeps->mu);
                sleeps->interrupted.wait_for(lock, wait, [&sleeps] { return sleeps->over; });
            },
            [sleeps] {
                {
                    std::lock_guard lock(sleeps->mu);
                    sleeps->over = true;
                }
                sleeps->interrupted.notify_all();
            }};
}

RepeatPolicy::Clock::duration RepeatPolicy::Backoff(int failures) {
    Clock::duration wait = kFirstBackoff;
    for (int i = 1; i < failures && wait < kLongestBackoff; ++i)
        wait *= 2;
    return std::min(wait, kLongestBackoff);
}

bool RepeatPolicy::Repeatable(RepeatService service, const AttemptFailure& failure,
                              bool idempotent) {
    switch (failure.What) {
    case AttemptFailure::NotSent:
    case AttemptFailure::RateLimited:
        return true;
    case AttemptFailure::LostAnswer:
        // A Discord post carries a nonce Discord enforces; a Telegram send has nothing like it,
        // so only a call that changes nothing may be repeated after its answer was lost.
        return service == RepeatService::Discord || idempotent;
    case AttemptFailure::Status:
        if (service == RepeatService::Discord)
            return failure.Code >= 500;
        // Statuses of a proxy or of the Bot API saying the request was not processed; a 500 may
        // have been.
        return failure.Code == 502 || failure.Code == 503 || failure.Code == 504;
    }
    return false;
}

RepeatPolicy::Budget RepeatPolicy::StartRead(RepeatService service, int badGatewayRepeats) const {
    Budget budget(service, Clock::duration::max());
    budget.read_ = true;
    budget.badGatewayLeft_ = std::max(badGatewayRepeats, 0);
    return budget;
}

std::optional<RepeatPolicy::Budget::Repeat>
RepeatPolicy::Budget::nextOfRead(const AttemptFailure& failure) {
    if (failure.What == AttemptFailure::Status && failure.Code == 502 && badGatewayLeft_ > 0) {
        --badGatewayLeft_;
        return Repeat{Clock::duration::zero(), false};
    }
    return std::nullopt;
}

std::optional<RepeatPolicy::Budget::Repeat>
RepeatPolicy::Budget::Next(const AttemptFailure& failure, bool idempotent) {
    if (read_ && failure.What != AttemptFailure::RateLimited)
        return nextOfRead(failure);
    if (!Repeatable(service_, failure, idempotent))
        return std::nullopt;
    Repeat repeat{};
    if (failure.What == AttemptFailure::RateLimited) {
        repeat.RateLimit = true;
        if (service_ == RepeatService::Discord) {
            // A retry_after of 0 must not turn into a tight loop.
            repeat.After =
                std::max(failure.RetryAfter.value_or(Clock::duration::zero()), rateLimitFloor_);
            rateLimitFloor_ = std::min(rateLimitFloor_ * 2, kLongestBackoff);
        } else {
            repeat.After =
                std::max(failure.RetryAfter.value_or(Clock::duration::zero()), kTelegramFloodFloor);
        }
    } else {
        repeat.RateLimit = false;
        repeat.After = Backoff(failures_ + 1);
    }
    if (!Fits(repeat.After))
        return std::nullopt;
    if (!repeat.RateLimit)
        ++failures_;
    waited_ += repeat.After;
    return repeat;
}

} // namespace velmora::platform
