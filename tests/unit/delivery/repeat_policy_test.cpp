#include "platform/delivery/repeat_policy.h"

#include "tests/unit/support/fake_clock.h"

#include <gtest/gtest.h>

#include <thread>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
using Failure = AttemptFailure;

Failure status(std::int64_t code) {
    return {Failure::Status, code, std::nullopt, {}};
}
Failure kind(Failure::Kind what) {
    return {what, 0, std::nullopt, {}};
}
Failure limited(std::optional<std::chrono::steady_clock::duration> wait) {
    return {Failure::RateLimited, 429, wait, {}};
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

// Telegram's flood control holds a whole chat: the 429 of one send is every send's wait there.
TEST(RepeatPolicyTest, AChatHeldByA429HoldsEverySendToItWithinItsOwnBudget) {
    struct Case {
        std::string name;
        std::chrono::seconds limit;
        std::optional<std::chrono::seconds> named; // the 429's retry_after
        std::chrono::seconds later;                // when the other send comes
        std::int64_t otherChat;
        bool ownRepeat;                                // the 429's own send waits and repeats
        std::optional<std::chrono::seconds> otherWait; // nothing: refused with the 429's words
    };
    const Case cases[] = {
        {"the same chat waits for the same deadline", 300s, 7s, 0s, 1, true, 7s},
        {"later, for what is left of it", 300s, 7s, 3s, 1, true, 4s},
        {"past the deadline, not at all", 300s, 7s, 8s, 1, true, 0s},
        {"another chat is not held", 300s, 7s, 0s, 2, true, 0s},
        {"no retry_after: a second at least", 300s, std::nullopt, 0s, 1, true, 1s},
        {"a hold past the budget: neither waits", 5s, 7s, 0s, 1, false, std::nullopt},
        {"a hold past what is left of it", 5s, 7s, 1s, 1, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        velmora::testing::FakeClock clock;
        RepeatPolicy policy(c.limit, clock.Repeat());
        auto own = policy.Start(RepeatService::Telegram, 1);
        Failure failure = limited(c.named);
        failure.Description = "Too Many Requests: retry after 7";
        auto repeat = own.Next(failure);
        ASSERT_EQ(repeat.has_value(), c.ownRepeat);
        if (repeat) {
            EXPECT_TRUE(repeat->Held);
            EXPECT_EQ(own.Waited(), 0s); // counted when it is waited out
        }
        clock.Advance(c.later);
        auto other = policy.Start(RepeatService::Telegram, c.otherChat);
        std::unique_lock<std::mutex> turn;
        auto waited = other.WaitOutHold(turn);
        if (c.otherWait) {
            ASSERT_TRUE(waited) << waited.error().Text();
            EXPECT_EQ(*waited, *c.otherWait);
            EXPECT_EQ(other.Waited(), *c.otherWait);
            EXPECT_EQ(clock.Elapsed(), c.later + *c.otherWait);
        } else {
            ASSERT_FALSE(waited);
            EXPECT_EQ(waited.error().Text(), failure.Description);
            EXPECT_EQ(clock.Elapsed(), c.later); // a wait past the budget is not started
        }
    }
}

TEST(RepeatPolicyTest, TheSendA429HeldWaitsItOutOnceAndTheRestAreUnheld) {
    velmora::testing::FakeClock clock;
    RepeatPolicy policy(10s, clock.Repeat());
    auto held = policy.Start(RepeatService::Telegram, 1);
    std::unique_lock<std::mutex> turn;
    ASSERT_TRUE(held.Next(limited(7s)));
    auto waited = held.WaitOutHold(turn);
    ASSERT_TRUE(waited);
    EXPECT_EQ(*waited, 7s);
    EXPECT_EQ(held.Waited(), 7s);
    turn.unlock();
    // 3 s are left: the next hold of 7 s is refused at once.
    EXPECT_FALSE(held.Next(limited(7s)));
    EXPECT_FALSE(held.WaitOutHold(turn));
    EXPECT_EQ(clock.Elapsed(), 7s);

    // Without a destination (getFile) a 429 is an ordinary wait, counted as it is decided.
    auto unheld = policy.Start(RepeatService::Telegram);
    auto repeat = unheld.Next(limited(7s));
    ASSERT_TRUE(repeat);
    EXPECT_FALSE(repeat->Held);
    EXPECT_EQ(unheld.Waited(), 7s);
    auto none = unheld.WaitOutHold(turn);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0s);
}

TEST(RepeatPolicyTest, ACorrectedRefusalIsRepeatedAtOnceOncePerCause) {
    auto corrected = [](std::int64_t cause) {
        Failure failure = kind(Failure::Corrected);
        failure.Code = cause;
        return failure;
    };
    struct Case {
        std::string name;
        std::vector<std::int64_t> causes; // corrected in a row
        std::vector<bool> repeats;
    };
    const Case cases[] = {
        {"each cause once", {0, 1}, {true, true}},
        {"the same cause again: the correction did not help", {1, 1, 0}, {true, false, true}},
        {"a cause out of range is not repeated", {-1, 64}, {false, false}},
    };
    RepeatPolicy policy(0s); // waits for nothing, so no limit of waits binds it
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto budget = policy.Start(RepeatService::Discord);
        std::vector<bool> repeats;
        for (std::int64_t cause : c.causes) {
            auto repeat = budget.Next(corrected(cause));
            repeats.push_back(repeat.has_value());
            if (repeat) {
                EXPECT_EQ(repeat->After, 0s);
            }
        }
        EXPECT_EQ(repeats, c.repeats);
        EXPECT_EQ(budget.Waited(), 0s);
    }
}

// A stop that gave up on the deliveries ends their waits: the one under way and every later one.
TEST(RepeatPolicyTest, TheSystemsSleepsEndWhenCut) {
    RepeatTiming timing = RepeatTiming::System();
    ASSERT_TRUE(timing.Interrupt);
    std::thread sleeper([&timing] { timing.Sleep(std::chrono::hours(1)); });
    timing.Interrupt();
    sleeper.join();
    RepeatTiming copy = timing; // copies share the sleeps
    copy.Sleep(std::chrono::hours(1));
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
