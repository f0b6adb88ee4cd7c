#include "platform/delivery/repeat_policy.h"

#include <gtest/gtest.h>

#include <thread>

#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
using Failure = AttemptFailure;

Failure status(std::int64_t code) {
    return {Failure::Status, code, std::nullopt};
}
Failure kind(Failure::Kind what) {
    return {what, 0, std::nullopt};
}
Failure limited(std::optional<std::chrono::steady_clock::duration> wait) {
    return {Failure::RateLimited, 429, wait};
}

TEST(RepeatPolicyTest, WhichFailuresMayBeRepeated) {
    struct Case {
        RepeatService service;
        Failure failure;
        bool idempotent;
        bool repeat;
    };
    const Case cases[] = {
        // Discord: the nonce makes every transient failure safe to repeat.
        {RepeatService::Discord, kind(Failure::NotSent), false, true},
        {RepeatService::Discord, kind(Failure::LostAnswer), false, true},
        {RepeatService::Discord, status(500), false, true},
        {RepeatService::Discord, status(502), false, true},
        {RepeatService::Discord, status(503), false, true},
        {RepeatService::Discord, limited(1s), false, true},
        {RepeatService::Discord, status(400), false, false},
        {RepeatService::Discord, status(403), false, false},
        {RepeatService::Discord, status(0), false, false}, // a local failure
        // Telegram: only what cannot have been carried out, unless the call changes nothing.
        {RepeatService::Telegram, kind(Failure::NotSent), false, true},
        {RepeatService::Telegram, kind(Failure::LostAnswer), false, false},
        {RepeatService::Telegram, kind(Failure::LostAnswer), true, true},
        {RepeatService::Telegram, status(502), false, true},
        {RepeatService::Telegram, status(503), false, true},
        {RepeatService::Telegram, status(504), false, true},
        {RepeatService::Telegram, status(500), false, false},
        {RepeatService::Telegram, status(400), false, false},
        {RepeatService::Telegram, limited(std::nullopt), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "service " << static_cast<int>(c.service) << " kind "
                                          << c.failure.What << " code " << c.failure.Code);
        EXPECT_EQ(RepeatPolicy::Repeatable(c.service, c.failure, c.idempotent), c.repeat);
        RepeatPolicy policy(300s);
        auto budget = policy.Start(c.service);
        EXPECT_EQ(budget.Next(c.failure, c.idempotent).has_value(), c.repeat);
    }
}

TEST(RepeatPolicyTest, BackOffDoublesToThirtySecondsAndStopsAtTheBudget) {
    RepeatPolicy policy(100s);
    auto budget = policy.Start(RepeatService::Discord);
    std::vector<std::chrono::steady_clock::duration> waits;
    while (auto repeat = budget.Next(status(503)))
        waits.push_back(repeat->After);
    // 1+2+4+8+16+30 = 61; another 30 fits (91), the next would pass 100.
    const std::vector<std::chrono::steady_clock::duration> expected{1s, 2s, 4s, 8s, 16s, 30s, 30s};
    EXPECT_EQ(waits, expected);
    EXPECT_EQ(budget.Waited(), 91s);
}

TEST(RepeatPolicyTest, RateLimitWaitsAreTheServicesAndCountAgainstTheBudget) {
    struct Case {
        RepeatService service;
        std::optional<std::chrono::steady_clock::duration> named;
        std::vector<std::chrono::steady_clock::duration> waits; // of three 429s in a row
    };
    const Case cases[] = {
        {RepeatService::Discord, 2s, {2s, 2s, 2s}},
        {RepeatService::Discord, 0s, {500ms, 1s, 2s}}, // the floor doubles
        {RepeatService::Discord, std::nullopt, {500ms, 1s, 2s}},
        {RepeatService::Telegram, 5s, {5s, 5s, 5s}},
        {RepeatService::Telegram, std::nullopt, {1s, 1s, 1s}},
    };
    for (const Case& c : cases) {
        RepeatPolicy policy(300s);
        auto budget = policy.Start(c.service);
        std::vector<std::chrono::steady_clock::duration> waits;
        for (int i = 0; i < 3; ++i) {
            auto repeat = budget.Next(limited(c.named));
            ASSERT_TRUE(repeat);
            EXPECT_TRUE(repeat->RateLimit);
            waits.push_back(repeat->After);
        }
        EXPECT_EQ(waits, c.waits);
    }
    // A wait that would pass the limit is not started.
    RepeatPolicy tight(10s);
    auto budget = tight.Start(RepeatService::Telegram);
    EXPECT_FALSE(budget.Next(limited(11s)));
    EXPECT_TRUE(budget.Next(limited(10s)));
    EXPECT_FALSE(budget.Next(limited(1s)));
}

TEST(RepeatPolicyTest, ALimitOfZeroRepeatsNothing) {
    RepeatPolicy policy(0s);
    for (auto service : {RepeatService::Discord, RepeatService::Telegram}) {
        auto budget = policy.Start(service);
        EXPECT_FALSE(budget.Next(kind(Failure::NotSent)));
        EXPECT_FALSE(budget.Next(limited(0s)));
        EXPECT_TRUE(budget.Fits(0s));
    }
}

TEST(RepeatPolicyTest, WaitsSpentElsewhereShrinkTheBudget) {
    RepeatPolicy policy(5s);
    auto budget = policy.Start(RepeatService::Telegram);
    budget.Spend(4s);
    EXPECT_EQ(budget.Left(), 1s);
    EXPECT_TRUE(budget.Next(kind(Failure::NotSent))); // 1 s back-off fits exactly
    EXPECT_FALSE(budget.Next(kind(Failure::NotSent)));
}

TEST(RepeatPolicyTest, AReadRepeatsABadGatewayAtOnceAFewTimesAndEveryRateLimit) {
    using Waits = std::vector<std::optional<std::chrono::steady_clock::duration>>;
    struct Case {
        std::string name;
        std::vector<Failure> failures; // in a row
        Waits repeats;                 // nothing: the read ends there
    };
    const Case cases[] = {
        {"502s: at once, three times",
         {status(502), status(502), status(502), status(502)},
         {0s, 0s, 0s, std::nullopt}},
        {"429s: as often as they come, outside any limit",
         {limited(400s), limited(400s), limited(std::nullopt)},
         {400s, 400s, 2s}}, // the floor doubles with each 429
        {"other failures end it", {status(503)}, {std::nullopt}},
        {"", {status(500)}, {std::nullopt}},
        {"", {kind(Failure::NotSent)}, {std::nullopt}},
        {"", {kind(Failure::LostAnswer)}, {std::nullopt}},
    };
    RepeatPolicy policy(0s); // DELIVERY_RETRY_LIMIT=0 does not bind reads
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto budget = policy.StartRead(RepeatService::Discord, 3);
        Waits repeats;
        for (const Failure& failure : c.failures) {
            auto repeat = budget.Next(failure, true);
            repeats.push_back(repeat ? std::optional(repeat->After) : std::nullopt);
        }
        EXPECT_EQ(repeats, c.repeats);
    }
    auto none = policy.StartRead(RepeatService::Discord, 0);
    EXPECT_FALSE(none.Next(status(502), true));
}

TEST(RepeatPolicyTest, TransportErrorsMapToTheirFailureKind) {
    EXPECT_EQ(Failure::OfTransport(Error::Fail("x", ErrorKind::NotSent)).What, Failure::NotSent);
    EXPECT_EQ(Failure::OfTransport(Error::Fail("x", ErrorKind::Interrupted)).What,
              Failure::LostAnswer);
    EXPECT_EQ(Failure::OfTransport(Error::Fail("x")).What, Failure::Status);
}

} // namespace
} // namespace velmora::platform

namespace velmora::platform {
namespace {

// A stop's cancellation must reach a relay waiting out a flood control, or the relay outlives
// the stop with its files.
TEST(RepeatTimingTest, InterruptEndsASleepInProgressAndLaterOnes) {
    const RepeatTiming timing = RepeatTiming::System();
    const RepeatTiming copy = timing; // the senders hold copies
    std::thread sleeper([&copy] { copy.Sleep(std::chrono::hours(1)); });
    timing.Interrupt();
    sleeper.join();
    copy.Sleep(std::chrono::hours(1)); // returns at once
    SUCCEED();
}

} // namespace
} // namespace velmora::platform
