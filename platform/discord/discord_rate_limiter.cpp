#include "platform/discord/discord_rate_limiter.h"

#include "platform/discord/discord_payload.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <thread>

namespace velmora::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Longest wait taken from a reply; keeps the time arithmetic far from overflow.
constexpr std::chrono::hours kLongestWait{24};
constexpr std::chrono::seconds kDefaultRetryWait{1};

std::optional<Clock::duration> secondsToDuration(double seconds) {
    if (!std::isfinite(seconds))
        return std::nullopt;
    seconds = std::clamp(seconds, 0.0, std::chrono::duration<double>(kLongestWait).count());
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A decimal number of seconds such as "0.300" or "2"; the whole text must be the number.
std::optional<Clock::duration> parseSeconds(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    double seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return secondsToDuration(seconds);
}

std::optional<int> parseCount(std::string_view text) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

bool isSnowflake(std::string_view segment) {
    return !segment.empty() &&
           std::all_of(segment.begin(), segment.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

DiscordRoute MakeDiscordRoute(std::string_view method, std::string_view path) {
    path = path.substr(0, path.find('?'));
    DiscordRoute route;
    route.Key.append(method).append(" ");
    std::string_view previous;
    bool webhookToken = false;
    bool first = true;
    while (first || !path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (!first)
            route.Key.push_back('/');
        first = false;

        if (webhookToken) {
            // A webhook's token belongs to its identity, like the ID before it.
            route.Key.append(segment);
            route.Major.append("/").append(segment);
            webhookToken = false;
        } else if (route.Major.empty() && isSnowflake(segment) &&
                   (previous == "channels" || previous == "guilds" || previous == "webhooks")) {
            route.Key.append(segment);
            route.Major = segment;
            webhookToken = previous == "webhooks" && !path.empty();
        } else if (previous == "reactions") {
            route.Key.append(":reaction");
        } else if (isSnowflake(segment)) {
            route.Key.append(":id");
        } else {
            route.Key.append(segment);
        }
        previous = segment;
    }
    return route;
}

DiscordRateLimitHeaders ParseRateLimitHeaders(const HttpResponse& response) {
    DiscordRateLimitHeaders headers;
    headers.Bucket = response.Header("X-RateLimit-Bucket");
    headers.Limit = parseCount(response.Header("X-RateLimit-Limit"));
    headers.Remaining = parseCount(response.Header("X-RateLimit-Remaining"));
    headers.ResetAfter = parseSeconds(response.Header("X-RateLimit-Reset-After"));
    headers.Global = equalsIgnoringCase(response.Header("X-RateLimit-Global"), "true") ||
                     equalsIgnoringCase(response.Header("X-RateLimit-Scope"), "global");
    return headers;
}

DiscordRetry RetryAfterRateLimited(const HttpResponse& response) {
    const DiscordRateLimitBody body = DecodeRateLimitBody(response.Body);
    const DiscordRateLimitHeaders headers = ParseRateLimitHeaders(response);
    DiscordRetry retry{kDefaultRetryWait, body.Global || headers.Global};
    std::optional<Clock::duration> wait;
    if (body.RetryAfter)
        wait = secondsToDuration(*body.RetryAfter);
    if (!wait)
        wait = parseSeconds(response.Header("Retry-After"));
    if (!wait)
        wait = headers.ResetAfter;
    if (wait)
        retry.Wait = *wait;
    return retry;
}

DiscordRateLimiter::Timing DiscordRateLimiter::SystemTiming() {
    return Timing{
        [] { return Clock::now(); },
        [](std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
           Clock::time_point deadline) { changed.wait_until(lock, deadline); },
    };
}

DiscordRateLimiter::DiscordRateLimiter(Timing timing, Clock::duration responseWait)
    : timing_(std::move(timing)), responseWait_(responseWait) {}

DiscordRateLimiter::Bucket* DiscordRateLimiter::findBucket(const DiscordRoute& route) {
    auto id = bucketOfRoute_.find(route.Key);
    if (id == bucketOfRoute_.end())
        return nullptr;
    auto bucket = buckets_.find(id->second + "|" + route.Major);
    return bucket == buckets_.end() ? nullptr : &bucket->second;
}

void DiscordRateLimiter::Acquire(const DiscordRoute& route) {
    (void)AcquireBefore(route, Clock::time_point::max(), {});
}

std::optional<Clock::duration> DiscordRateLimiter::AcquireBefore(const DiscordRoute& route,
                                                                 Clock::time_point giveUpAt,
                                                                 const WaitObserver& onWait,
                                                                 Clock::duration* refused) {
    std::unique_lock lock(mu_);
    const Clock::time_point started = timing_.Now();
    Clock::time_point announced{};
    // Waits until deadline unless that is past giveUpAt; false when it gives up.
    auto waitUntil = [&](Clock::time_point now, Clock::time_point deadline) {
        if (deadline > giveUpAt) {
            if (refused)
                *refused = deadline - now;
            return false;
        }
        if (onWait && deadline != announced) {
            announced = deadline;
            onWait(deadline - now);
        }
        timing_.WaitUntil(lock, changed_, deadline);
        return true;
    };
    for (;;) {
        const Clock::time_point now = timing_.Now();
        if (interrupted_)
            return now - started;
        Clock::time_point heldUntil = globalUntil_;
        if (auto held = routeHeldUntil_.find(route.Key); held != routeHeldUntil_.end()) {
            if (held->second <= now) {
                routeHeldUntil_.erase(held);
            } else {
                heldUntil = std::max(heldUntil, held->second);
            }
        }
        if (heldUntil > now) {
            if (!waitUntil(now, heldUntil))
                return std::nullopt;
            continue;
        }

        Bucket* bucket = findBucket(route);
        if (!bucket)
            return now - started; // nothing announced for this route yet
        if (bucket->reset <= now) {
            // The window is over: the full allowance when it is known, else one request whose
            // reply announces it.
            bucket->remaining = bucket->limit.value_or(1);
            bucket->reset = now + responseWait_;
            bucket->pending = true;
            bucket->probing = !bucket->limit;
        }
        if (bucket->remaining > 0) {
            // The slot is taken now, before the request goes out, so concurrent requests cannot
            // all spend the last one.
            --bucket->remaining;
            return now - started;
        }
        if (bucket->pending) {
            // Only a guess until the window's first reply tells the allowance; that reply
            // ends the wait, so it is neither refused nor announced.
            timing_.WaitUntil(lock, changed_, bucket->reset);
        } else {
            // The allowance the route announced: waiting for it is not a repeat, so no budget
            // refuses it.
            if (onWait && bucket->reset != announced) {
                announced = bucket->reset;
                onWait(bucket->reset - now);
            }
            timing_.WaitUntil(lock, changed_, bucket->reset);
        }
    }
}

void DiscordRateLimiter::Interrupt() {
    {
        std::lock_guard lock(mu_);
        interrupted_ = true;
    }
    changed_.notify_all();
}

void DiscordRateLimiter::Update(const DiscordRoute& route, const DiscordRateLimitHeaders& headers) {
    std::lock_guard lock(mu_);
    const Clock::time_point now = timing_.Now();
    if (headers.Bucket.empty() || !headers.Remaining || !headers.ResetAfter) {
        // No news: if requests wait for a window's first reply, let the next one find out.
        if (Bucket* bucket = findBucket(route); bucket && bucket->pending) {
            bucket->reset = now;
            bucket->pending = false;
            bucket->probing = false;
        }
        changed_.notify_all();
        return;
    }

    bucketOfRoute_[route.Key] = headers.Bucket;
    Bucket& bucket = buckets_[headers.Bucket + "|" + route.Major];
    if (headers.Limit)
        bucket.limit = headers.Limit;
    const Clock::time_point reset = now + *headers.ResetAfter;
    if (bucket.pending) {
        // The reply counts the requests of the new window the server has seen; ours still in
        // flight may not be among them.
        bucket.remaining =
            bucket.probing ? *headers.Remaining : std::min(bucket.remaining, *headers.Remaining);
        bucket.reset = reset;
        bucket.pending = false;
        bucket.probing = false;
    } else if (bucket.reset > now) {
        // Replies of one window arrive in any order: the lowest count seen is the truth.
        bucket.remaining = std::min(bucket.remaining, *headers.Remaining);
        bucket.reset = std::max(bucket.reset, reset);
    } else {
        bucket.remaining = *headers.Remaining;
        bucket.reset = reset;
    }
    changed_.notify_all();
}

void DiscordRateLimiter::Block(const DiscordRoute& route, Clock::duration wait, bool global) {
    std::lock_guard lock(mu_);
    const Clock::time_point until = timing_.Now() + wait;
    if (global) {
        globalUntil_ = std::max(globalUntil_, until);
    } else {
        Clock::time_point& held = routeHeldUntil_[route.Key];
        held = std::max(held, until);
        if (Bucket* bucket = findBucket(route)) {
            // The 429 names when to try again; the window the headers announced may end later.
            bucket->remaining = 0;
            bucket->reset = until;
            bucket->pending = false;
            bucket->probing = false;
        }
    }
    changed_.notify_all();
}

} // namespace velmora::platform
