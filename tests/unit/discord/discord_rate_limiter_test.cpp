#include "platform/discord/discord_rate_limiter.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
using Clock = DiscordRateLimiter::Clock;

TEST(MakeDiscordRouteTest, KeepsTheMajorIdAndReplacesOthers) {
    struct Case {
        std::string method, path, key, major;
    };
    const Case cases[] = {
        {"POST", "/channels/123/messages", "POST /channels/123/messages", "123"},
        {"GET", "/gateway", "GET /gateway", ""},
        {"PATCH", "/channels/123/messages/456", "PATCH /channels/123/messages/:id", "123"},
        {"PUT", "/channels/1/messages/2/reactions/%F0%9F%91%8D/@me",
         "PUT /channels/1/messages/:id/reactions/:reaction/@me", "1"},
        {"DELETE", "/channels/1/messages/2/reactions/x/77",
         "DELETE /channels/1/messages/:id/reactions/:reaction/:id", "1"},
        {"GET", "/guilds/9/members/8", "GET /guilds/9/members/:id", "9"},
        {"POST", "/webhooks/7/tok?wait=true", "POST /webhooks/7/tok", "7/tok"},
        {"GET", "/users/55", "GET /users/:id", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        DiscordRoute route = MakeDiscordRoute(c.method, c.path);
        EXPECT_EQ(route.Key, c.key);
        EXPECT_EQ(route.Major, c.major);
    }
}

HttpResponse responseWith(std::vector<HttpHeader> headers, std::string body = "") {
    HttpResponse response;
    response.Status = 429;
    response.Headers = std::move(headers);
    response.Body = std::move(body);
    return response;
}

TEST(ParseRateLimitHeadersTest, ReadsEachHeaderAndIgnoresGarbage) {
    struct Case {
        std::string name;
        std::vector<HttpHeader> headers;
        std::string bucket;
        std::optional<int> limit, remaining;
        std::optional<Clock::duration> resetAfter;
        bool global;
    };
    const Case cases[] = {
        {"all present",
         {{"X-RateLimit-Bucket", "abcd1234"},
          {"X-RateLimit-Limit", "5"},
          {"X-RateLimit-Remaining", "4"},
          {"X-RateLimit-Reset-After", "1.250"}},
         "abcd1234",
         5,
         4,
         1250ms,
         false},
        {"names without case",
         {{"x-ratelimit-bucket", "b"},
          {"x-ratelimit-remaining", "0"},
          {"x-ratelimit-reset-after", "60"}},
         "b",
         std::nullopt,
         0,
         60s,
         false},
        {"none", {}, "", std::nullopt, std::nullopt, std::nullopt, false},
        {"garbled numbers",
         {{"X-RateLimit-Limit", "five"},
          {"X-RateLimit-Remaining", "-1"},
          {"X-RateLimit-Reset-After", "1.5s"}},
         "",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         false},
        {"fractional count is refused",
         {{"X-RateLimit-Remaining", "1.5"}},
         "",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         false},
        {"negative reset is now",
         {{"X-RateLimit-Reset-After", "-3"}},
         "",
         std::nullopt,
         std::nullopt,
         0s,
         false},
        {"global flag",
         {{"X-RateLimit-Global", "true"}},
         "",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         true},
        {"global flag any case",
         {{"X-RateLimit-Global", "True"}},
         "",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         true},
        {"global scope",
         {{"X-RateLimit-Scope", "global"}},
         "",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         true},
        {"shared scope",
         {{"X-RateLimit-Scope", "shared"}},
         "",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiscordRateLimitHeaders parsed = ParseRateLimitHeaders(responseWith(c.headers));
        EXPECT_EQ(parsed.Bucket, c.bucket);
        EXPECT_EQ(parsed.Limit, c.limit);
        EXPECT_EQ(parsed.Remaining, c.remaining);
        EXPECT_EQ(parsed.ResetAfter, c.resetAfter);
        EXPECT_EQ(parsed.Global, c.global);
    }
}

TEST(RetryAfterRateLimitedTest, PrefersTheBodyThenTheHeaders) {
    struct Case {
        std::string name;
        std::string body;
        std::vector<HttpHeader> headers;
        Clock::duration wait;
        bool global;
    };
    const Case cases[] = {
        {"body wins over header",
         R"({"message": "You are being rate limited.", "retry_after": 1.5, "global": false})",
         {{"Retry-After", "9"}},
         1500ms,
         false},
        {"integer in body", R"({"retry_after": 2})", {}, 2s, false},
        {"global in body", R"({"retry_after": 0.25, "global": true})", {}, 250ms, true},
        {"global in header", R"({"retry_after": 3})", {{"X-RateLimit-Global", "true"}}, 3s, true},
        {"global scope header",
         R"({"retry_after": 3})",
         {{"X-RateLimit-Scope", "global"}},
         3s,
         true},
        {"body not JSON, Retry-After header",
         "<html>slow down</html>",
         {{"Retry-After", "2"}},
         2s,
         false},
        {"no retry_after in body, reset header",
         R"({"message": "x"})",
         {{"X-RateLimit-Reset-After", "0.5"}},
         500ms,
         false},
        {"retry_after of the wrong type",
         R"({"retry_after": "4"})",
         {{"Retry-After", "1"}},
         1s,
         false},
        {"negative means at once", R"({"retry_after": -5})", {}, 0s, false},
        {"nothing at all", "", {}, 1s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiscordRetry retry = RetryAfterRateLimited(responseWith(c.headers, c.body));
        EXPECT_EQ(retry.Wait, c.wait);
        EXPECT_EQ(retry.Global, c.global);
    }
}

// Moves a fake clock instead of sleeping, and remembers every deadline waited for.
class RateLimiterTest : public ::testing::Test {
protected:
    DiscordRateLimiter::Timing fakeTiming() {
        return {[this] { return now; },
                [this](std::unique_lock<std::mutex>&, std::condition_variable&,
                       Clock::time_point deadline) {
                    waits.push_back(deadline);
                    now = std::max(now, deadline);
                }};
    }

    static DiscordRateLimitHeaders headers(std::string bucket, std::optional<int> limit,
                                           int remaining, Clock::duration resetAfter) {
        DiscordRateLimitHeaders h;
        h.Bucket = std::move(bucket);
        h.Limit = limit;
        h.Remaining = remaining;
        h.ResetAfter = resetAfter;
        return h;
    }

    // Acquires n times and returns how many of them had to wait.
    int acquireCountingWaits(const DiscordRoute& route, int n) {
        std::size_t before = waits.size();
        for (int i = 0; i < n; ++i)
            limiter.Acquire(route);
        return static_cast<int>(waits.size() - before);
    }

    const Clock::time_point start = Clock::time_point(10h);
    Clock::time_point now = start;
    std::vector<Clock::time_point> waits;
    DiscordRateLimiter limiter{fakeTiming(), 20s};
    const DiscordRoute channelOne = MakeDiscordRoute("POST", "/channels/1/messages");
    const DiscordRoute channelTwo = MakeDiscordRoute("POST", "/channels/2/messages");
};

TEST_F(RateLimiterTest, RouteWithoutAnnouncedLimitNeverWaits) {
    EXPECT_EQ(acquireCountingWaits(channelOne, 50), 0);
}

TEST_F(RateLimiterTest, UsedUpAllowanceWaitsForResetThenRefills) {
    limiter.Update(channelOne, headers("b", 5, 2, 1s));
    EXPECT_EQ(acquireCountingWaits(channelOne, 2), 0);

    limiter.Acquire(channelOne);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0], start + 1s);

    // The new window holds the full limit, of which the request above took one.
    EXPECT_EQ(acquireCountingWaits(channelOne, 4), 0);
    // Spent without a reply telling the new reset: wait for one, at most responseWait.
    limiter.Acquire(channelOne);
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[1], start + 1s + 20s);
}

// At a stop, a relay held by a rate limit must not outlive the stop (with its files).
TEST_F(RateLimiterTest, AnInterruptEndsEveryHoldNowAndLater) {
    limiter.Block(channelOne, 60s, true);
    limiter.Update(channelTwo, headers("b", 1, 0, 30s));
    limiter.Interrupt();
    EXPECT_EQ(acquireCountingWaits(channelOne, 2), 0);
    EXPECT_EQ(acquireCountingWaits(channelTwo, 2), 0);
    EXPECT_TRUE(limiter.AcquireBefore(channelOne, now, {}).has_value());
}

TEST_F(RateLimiterTest, SlotIsReservedBeforeTheReplyArrives) {
    limiter.Update(channelOne, headers("b", 5, 1, 2s));
    limiter.Acquire(channelOne); // reply not in yet
    limiter.Acquire(channelOne);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0], start + 2s);
}

TEST_F(RateLimiterTest, FirstReplyOfAWindowTellsTheAllowance) {
    limiter.Update(channelOne, headers("b", std::nullopt, 0, 1s));
    limiter.Acquire(channelOne); // waits for the reset, then goes as the window's probe
    ASSERT_EQ(waits.size(), 1u);
    limiter.Update(channelOne, headers("b", std::nullopt, 3, 1s));
    EXPECT_EQ(acquireCountingWaits(channelOne, 3), 0);
    EXPECT_EQ(acquireCountingWaits(channelOne, 1), 1);
    EXPECT_EQ(waits.back(), start + 2s);
}

TEST_F(RateLimiterTest, LateReplyOfTheSameWindowNeverRaisesTheAllowance) {
    limiter.Update(channelOne, headers("b", 5, 0, 1s));
    limiter.Update(channelOne, headers("b", 5, 3, 1s)); // an older request answered last
    EXPECT_EQ(acquireCountingWaits(channelOne, 1), 1);
}

TEST_F(RateLimiterTest, FailedTransferLetsTheNextRequestProbe) {
    limiter.Update(channelOne, headers("b", std::nullopt, 0, 1s));
    limiter.Acquire(channelOne); // the window's probe
    limiter.Update(channelOne, {});
    EXPECT_EQ(acquireCountingWaits(channelOne, 1), 0);
    EXPECT_EQ(waits.size(), 1u);
}

TEST_F(RateLimiterTest, BucketIsSharedByRoutesOfOneChannelOnly) {
    const DiscordRoute editOne = MakeDiscordRoute("PATCH", "/channels/1/messages/99");
    limiter.Update(channelOne, headers("shared", 5, 1, 1s));
    limiter.Update(editOne, headers("shared", 5, 1, 1s));
    limiter.Update(channelTwo, headers("shared", 5, 1, 1s));

    EXPECT_EQ(acquireCountingWaits(channelOne, 1), 0);
    EXPECT_EQ(acquireCountingWaits(channelTwo, 1), 0);
    EXPECT_EQ(acquireCountingWaits(editOne, 1), 1);
}

TEST_F(RateLimiterTest, GlobalBlockHoldsEveryRoute) {
    limiter.Block(channelOne, 2s, true);
    limiter.Acquire(MakeDiscordRoute("GET", "/gateway"));
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0], start + 2s);
    EXPECT_EQ(acquireCountingWaits(channelOne, 1), 0);
}

TEST_F(RateLimiterTest, RouteBlockHoldsOnlyThatRoute) {
    limiter.Block(channelOne, 1500ms, false);
    EXPECT_EQ(acquireCountingWaits(channelTwo, 1), 0);
    limiter.Acquire(channelOne);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0], start + 1500ms);
}

TEST_F(RateLimiterTest, RouteBlockClosesItsKnownBucket) {
    limiter.Update(channelOne, headers("b", 5, 4, 1s));
    limiter.Block(channelOne, 3s, false);
    limiter.Acquire(channelOne);
    ASSERT_FALSE(waits.empty());
    EXPECT_EQ(waits.back(), start + 3s);
}

TEST(RateLimiterThreadsTest, WaitingRequestGoesOnWhenTheReplyArrives) {
    // Real clock with a response wait no test would sit out: only the reply can wake the waiter.
    DiscordRateLimiter limiter(DiscordRateLimiter::SystemTiming(), std::chrono::hours(1));
    const DiscordRoute route = MakeDiscordRoute("POST", "/channels/1/messages");
    DiscordRateLimitHeaders expired;
    expired.Bucket = "b";
    expired.Remaining = 0;
    expired.ResetAfter = 0s;
    limiter.Update(route, expired);
    limiter.Acquire(route); // the new window's probe

    auto waiter = std::async(std::launch::async, [&] { limiter.Acquire(route); });
    std::this_thread::sleep_for(50ms); // lets the waiter block first, most of the time
    DiscordRateLimitHeaders reply = expired;
    reply.Remaining = 4;
    reply.ResetAfter = 10s;
    limiter.Update(route, reply);
    EXPECT_EQ(waiter.wait_for(30s), std::future_status::ready);
}

} // namespace
} // namespace velmora::platform
