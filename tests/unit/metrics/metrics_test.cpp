#include "platform/metrics/metrics.h"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

TEST(Metrics, OffRecordsNothing) {
    Metrics off;
    off.Relayed(Direction::TelegramToDiscord);
    off.PollSucceeded();
    EXPECT_EQ(off.Text(), "");
    EXPECT_FALSE(off.LastPoll());
}

TEST(Metrics, TextHoldsEachSeriesWithItsLabels) {
    auto metrics = Metrics::Create();
    ASSERT_TRUE(metrics) << metrics.error().Text();
    Metrics& m = **metrics;
    m.Relayed(Direction::TelegramToDiscord);
    m.Relayed(Direction::TelegramToDiscord);
    m.Lost(Direction::DiscordToTelegram);
    m.MayHaveArrived(Direction::DiscordToTelegram);
    m.RateLimitWait(Service::Discord, std::chrono::milliseconds(1500));
    m.RateLimitWait(Service::Discord, std::chrono::milliseconds(-5)); // ignored
    m.RelayStarted();
    m.RelayStarted();
    m.RelayFinished();
    m.SetCacheMessages(7);
    m.PollSucceeded();
    std::string text = m.Text();
    for (const char* line : {
             "velmora_messages_relayed_total{direction=\"telegram_to_discord\"} 2",
             "velmora_messages_relayed_total{direction=\"discord_to_telegram\"} 0",
             "velmora_messages_lost_total{direction=\"discord_to_telegram\"} 1",
             "velmora_messages_may_have_arrived_total{direction=\"discord_to_telegram\"} 1",
             "velmora_rate_limit_wait_seconds_total{service=\"discord\"} 1.5",
             "velmora_relays_in_flight 1",
             "velmora_cache_messages 7",
             "# TYPE velmora_gateway_reconnects_total counter",
             "# TYPE velmora_last_poll_timestamp_seconds gauge",
         }) {
        EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
    }
    EXPECT_TRUE(m.LastPoll());
}

} // namespace
} // namespace velmora::platform
