/*
 * Checks the record of deliveries and losses that feeds the status: counts per minute over a day
 * for each direction, counts over the last hour for each destination, and a short list of recent
 * failures. Times are passed in by the tests, so windows can be moved by hours without waiting.
 * Failure texts are redacted and shortened before they are shown.
 */
#include "platform/metrics/delivery_history.h"

#include "platform/base/log.h"

#include <gtest/gtest.h>

#include <numeric>

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A fixed wall-clock start, on a minute boundary.
const Clock::time_point kStart = Clock::time_point(std::chrono::minutes(28'000'000));

// Adds up in 64 bits, since the initial value sets the type std::accumulate works in.
std::uint64_t sum(const std::vector<std::uint32_t>& counts) {
    return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
}

// The first index is the direction. The window is 1440 whole minutes including the current one, so
// at 90 s, in minute 28,000,001, it begins 1439 minutes earlier.
TEST(DeliveryHistory, CountsEachMinuteOfTheLastDayEachWay) {
    DeliveryHistory history;
    history.Delivered(kStart, 0, "main_channel");
    history.Delivered(kStart + 59s, 0, "main_channel");
    history.Delivered(kStart + 60s, 0, "main_channel");
    history.Lost(kStart + 61s, 1, "telegram_chat", "Discord message from dave", "HTTP 403");

    auto day = history.LastDay(kStart + 90s);
    ASSERT_EQ(day.Delivered[0].size(), DeliveryHistory::kDayMinutes);
    EXPECT_EQ(day.FirstMinute, 28'000'001 - 1439);
    // Oldest first: the last entry is the current minute.
    EXPECT_EQ(day.Delivered[0].back(), 1u);
    // The entry before the last is the minute of kStart, which holds the deliveries at 0 s and 59
    // s.
    EXPECT_EQ(day.Delivered[0][DeliveryHistory::kDayMinutes - 2], 2u);
    EXPECT_EQ(day.Lost[1].back(), 1u);
    EXPECT_EQ(sum(day.Delivered[1]) + sum(day.Lost[0]), 0u);

    // A day later the first minute has left the window; its slot holds nothing stale.
    auto later = history.LastDay(kStart + 24h);
    // At 24 h the window begins with minute 28,000,001, so only the delivery at 60 s is left, now
    // in the oldest entry.
    EXPECT_EQ(sum(later.Delivered[0]), 1u);
    EXPECT_EQ(later.Delivered[0][DeliveryHistory::kDayMinutes - 1440], 1u);
    history.Delivered(kStart + 24h + 1s, 0, "main_channel"); // the first minute's slot, reused
    // This minute is 1440 after the first and shares its slot. The count must be 1 and not 3, so
    // the old two have to be cleared before the slot is used again.
    EXPECT_EQ(history.LastDay(kStart + 24h + 1s).Delivered[0].back(), 1u);
    // The window now begins one minute after the last delivery, which has therefore just left it.
    EXPECT_EQ(sum(history.LastDay(kStart + 48h).Delivered[0]), 0u);
}

TEST(DeliveryHistory, CountsTheLastHourByDestination) {
    DeliveryHistory history;
    history.Delivered(kStart, 0, "main_channel");
    history.Delivered(kStart + 30min, 0, "reaction_channel");
    history.Lost(kStart + 30min, 0, "main_channel", "Telegram message from Alice", "HTTP 500");
    history.Delivered(kStart + 10s, 0, ""); // the direction alone

    struct Case {
        Clock::duration At;
        const char* Destination;
        std::uint64_t Delivered, Lost;
    };
    // The hour covers 60 whole minutes including the current one. At 60 min it holds minutes 1 to
    // 60, so the delivery in minute 0 is out and the loss in minute 30 still counts. At 91 min it
    // starts at minute 32 and both are gone.
    for (const Case& c : {
             Case{1min, "main_channel", 1, 0},
             Case{40min, "main_channel", 1, 1},
             Case{40min, "reaction_channel", 1, 0},
             Case{60min, "main_channel", 0, 1}, // the first minute is an hour old
             Case{91min, "main_channel", 0, 0},
             Case{1min, "telegram_chat", 0, 0}, // never seen
             Case{1min, "", 0, 0},
         }) {
        auto totals = history.LastHour(kStart + c.At, c.Destination);
        EXPECT_EQ(totals.Delivered, c.Delivered) << c.Destination << " at " << c.At.count();
        EXPECT_EQ(totals.Lost, c.Lost) << c.Destination << " at " << c.At.count();
    }
}

TEST(DeliveryHistory, KeepsTheLatestFailuresNewestFirst) {
    DeliveryHistory history;
    history.Fallback(kStart, "main_channel", "Telegram message from Alice", "upload refused");
    // With the fallback above this makes 26 failures. 20 are kept, so the fallback and messages 0
    // to 4 fall out and message 5 is the oldest left.
    for (int i = 0; i < 25; ++i)
        history.Lost(kStart + std::chrono::seconds(i + 1), 1, "telegram_chat",
                     "Discord message " + std::to_string(i), "HTTP 403 Forbidden");
    auto failures = history.Failures();
    ASSERT_EQ(failures.size(), DeliveryHistory::kFailuresKept);
    EXPECT_EQ(failures.front().What, "Discord message 24");
    EXPECT_EQ(failures.front().Kind, "lost");
    EXPECT_EQ(failures.front().Time, kStart + 25s);
    EXPECT_EQ(failures.back().What, "Discord message 5"); // the fallback and five more dropped
}

TEST(DeliveryHistory, ShownReasonIsOneRedactedLineOfBoundedLength) {
    // The secrets are shared by the whole process, so the test clears them again at its end.
    log::SetSecrets({"123456:SECRET-token"});
    struct Case {
        const char* Name;
        std::string Text;
        std::string Shown;
    };
    // The limit is 200 bytes, with the ellipsis added after it. A line break ends the text, and
    // the carriage return before it goes as well.
    const Case cases[] = {
        {"plain", "HTTP 403 Forbidden", "HTTP 403 Forbidden"},
        {"token", "Post https://api/bot123456:SECRET-token/sendMessage: timeout",
         "Post https://api/bot[REDACTED]/sendMessage: timeout"},
        {"first line", "HTTP 400 Bad Request\r\nmore body", "HTTP 400 Bad Request"},
        {"long", std::string(250, 'a'), std::string(200, 'a') + "…"},
        // 199 bytes of ASCII, then a two-byte letter across the limit: cut before it.
        {"no split character", std::string(199, 'a') + "ж" + "tail", std::string(199, 'a') + "…"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeliveryHistory::ShownReason(c.Text), c.Shown) << c.Name;

    // A failure's What gets the same redaction as its reason, since a message description can
    // carry a token too.
    DeliveryHistory history;
    history.Lost(kStart, 1, "telegram_chat", "message from 123456:SECRET-token", "x");
    EXPECT_EQ(history.Failures().front().What, "message from [REDACTED]");
    log::SetSecrets({});
}

} // namespace
} // namespace velmora::platform
