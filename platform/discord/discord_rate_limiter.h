#pragma once

#include "platform/http/http_client.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmora::platform {

// What the rate limits of a request are keyed on. Discord counts per route and per top-level
// resource (channel, guild, webhook), so the major ID stays in the key and other IDs do not.
struct DiscordRoute {
    std::string Key;   // "POST /channels/123/messages/:id"
    std::string Major; // "123"; empty for routes without a top-level resource
};

// Route of method and path ("/channels/123/messages", query ignored).
DiscordRoute MakeDiscordRoute(std::string_view method, std::string_view path);

// The X-RateLimit-* headers of one reply; a field the reply lacks (or garbles) stays empty.
struct DiscordRateLimitHeaders {
    std::string Bucket;
    std::optional<int> Limit;
    std::optional<int> Remaining;
    std::optional<std::chrono::steady_clock::duration> ResetAfter;
    bool Global = false; // X-RateLimit-Global: true, or X-RateLimit-Scope: global
};
DiscordRateLimitHeaders ParseRateLimitHeaders(const HttpResponse& response);

// How long a 429 reply asks to wait before the request is repeated, and whether every route is
// held. The body's "retry_after" wins, then the Retry-After header, then X-RateLimit-Reset-After;
// with none of them, one second.
struct DiscordRetry {
    std::chrono::steady_clock::duration Wait;
    bool Global = false;
};
DiscordRetry RetryAfterRateLimited(const HttpResponse& response);

// Bookkeeping of Discord's rate limits: which bucket a route belongs to, each bucket's remaining
// allowance and reset time, routes held after a 429, and the global hold. Safe for concurrent use.
class DiscordRateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // Time source and wait primitive, so tests can move time without sleeping. WaitUntil is called
    // with the lock held and returns with it held, at the deadline or earlier when notified.
    struct Timing {
        std::function<Clock::time_point()> Now;
        std::function<void(std::unique_lock<std::mutex>&, std::condition_variable&,
                           Clock::time_point)>
            WaitUntil;
    };
    static Timing SystemTiming();

    // responseWait bounds how long requests wait for the reply of the one that opened a bucket's
    // new window (its headers tell the new allowance); the request time limit is a good value.
    explicit DiscordRateLimiter(Timing timing = SystemTiming(),
                                Clock::duration responseWait = std::chrono::seconds(20));

    // Blocks until a request on route may start, then counts it against its bucket.
    void Acquire(const DiscordRoute& route);

    // Hears each wait (hold after a 429, or a used-up bucket) before it starts.
    using WaitObserver = std::function<void(Clock::duration)>;

    // Like Acquire, but gives up without waiting when the route stays held after a 429 past
    // giveUpAt; a bucket's used-up allowance is always waited for. Returns how long it waited, or
    // nothing when it gave up; the remaining wait it refused is left in refused.
    std::optional<Clock::duration> AcquireBefore(const DiscordRoute& route,
                                                 Clock::time_point giveUpAt,
                                                 const WaitObserver& onWait,
                                                 Clock::duration* refused = nullptr);

    // Takes in the rate-limit headers of a reply on route. Call it after every attempt, with empty
    // headers when the transfer failed, so requests waiting for that reply go on.
    void Update(const DiscordRoute& route, const DiscordRateLimitHeaders& headers);

    // Holds route (and with global every route) for wait after a 429.
    void Block(const DiscordRoute& route, Clock::duration wait, bool global);

    // Ends every wait, now and later: at a stop, requests held by a rate limit go on (and fail,
    // their transfers cancelled) so that the relays waiting in them unwind.
    void Interrupt();

private:
    struct Bucket {
        int remaining = 0;
        std::optional<int> limit;
        Clock::time_point reset{};
        // The window ended and a request went out without knowing the new allowance; reset is
        // only a guess until its reply arrives.
        bool pending = false;
        // pending, and the limit was unknown, so only that one request went out.
        bool probing = false;
    };

    Bucket* findBucket(const DiscordRoute& route);

    Timing timing_;
    Clock::duration responseWait_;
    std::mutex mu_;
    std::condition_variable changed_;
    bool interrupted_ = false;
    Clock::time_point globalUntil_{};
    std::unordered_map<std::string, std::string> bucketOfRoute_;        // route key -> bucket id
    std::unordered_map<std::string, Bucket> buckets_;                   // bucket id + major ID
    std::unordered_map<std::string, Clock::time_point> routeHeldUntil_; // route key
};

} // namespace velmora::platform
