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

TEST(Metrics, StatusFollowsTheServicesAndTheDeliveries) {
    auto metrics = Metrics::Create();
    ASSERT_TRUE(metrics) << metrics.error().Text();
    Metrics& m = **metrics;
    m.SetVersion("9.9.9");
    m.SetOutboxSource([] { return std::vector<OutboxGauge>{{"telegram_chat", 2, 7.5}}; });
    m.Relayed(Direction::DiscordToTelegram, "telegram_chat");
    m.Relayed(Direction::DiscordToTelegram); // no destination: the direction's series only
    m.Lost(Direction::DiscordToTelegram,
           {"telegram_chat", "Discord message from dave", "HTTP 403"});
    m.Fallback(Direction::TelegramToDiscord, {"main_channel", "Telegram message from Alice", "x"});
    m.PollError();
    m.PollError();

    StatusSnapshot status = m.Status();
    EXPECT_EQ(status.Version, "9.9.9");
    EXPECT_EQ(status.TelegramPoll.ErrorsInRow, 2u);
    EXPECT_FALSE(status.TelegramPoll.LastPoll);
    EXPECT_FALSE(status.DiscordGateway.Connected);
    ASSERT_EQ(status.Outboxes.size(), 1u);
    EXPECT_EQ(status.Outboxes[0].Waiting, 2u);
    EXPECT_EQ(status.Outboxes[0].DeliveredLastHour, 1u);
    EXPECT_EQ(status.Outboxes[0].LostLastHour, 1u);
    ASSERT_EQ(status.Failures.size(), 2u);
    EXPECT_EQ(status.Failures[0].Kind, "fallback");
    EXPECT_EQ(status.Failures[1].Destination, "telegram_chat");
    EXPECT_EQ(status.PerMinute.Delivered[1].back(), 2u);
    EXPECT_EQ(status.PerMinute.Lost[1].back(), 1u);

    m.PollSucceeded();
    m.GatewaySessionStarted();
    status = m.Status();
    EXPECT_EQ(status.TelegramPoll.ErrorsInRow, 0u);
    EXPECT_EQ(status.TelegramPoll.Errors, 2u);
    EXPECT_TRUE(status.TelegramPoll.LastPoll);
    EXPECT_TRUE(status.DiscordGateway.Connected);
    EXPECT_TRUE(status.DiscordGateway.SessionAge);
    EXPECT_NE(m.Text().find("\nvelmora_gateway_connected 1\n"), std::string::npos);

    m.GatewayDisconnected();
    EXPECT_FALSE(m.Status().DiscordGateway.SessionAge);
    EXPECT_NE(m.Text().find("\nvelmora_gateway_connected 0\n"), std::string::npos);
    m.GatewayResume();
    EXPECT_TRUE(m.Status().DiscordGateway.Connected);
}

TEST(Metrics, OffHasNoStatus) {
    Metrics off;
    off.GatewaySessionStarted();
    off.Lost(Direction::TelegramToDiscord, {"main_channel", "x", "y"});
    StatusSnapshot status = off.Status();
    EXPECT_TRUE(status.Failures.empty());
    EXPECT_FALSE(status.DiscordGateway.Connected);
}

} // namespace
} // namespace velmora::platform
