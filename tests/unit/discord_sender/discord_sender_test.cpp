#include "src/discord_sender/discord_sender.h"

#include "tests/unit/support/fake_clock.h"
#include "tests/unit/support/loopback_http_server.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackHttpServer;

TEST(DiscordSenderTest, RedactsTheTokenAndGivesEachPieceTheNonceOfItsSource) {
    velmora::testing::FakeClock clock;
    LoopbackHttpServer server;
    server.SetFallback({200, "OK", {}, "{}"});
    auto http = platform::HttpClient::Create();
    ASSERT_TRUE(http);
    platform::DiscordRestSettings settings;
    settings.ApiBase = server.BaseUrl() + "/api";
    settings.Authorization = "Bot x";
    settings.Timing = clock.Repeat();
    settings.LimiterTiming = clock.Limiter();
    DiscordSender sender(std::make_shared<platform::DiscordRest>(*http, settings), "123:SECRET",
                         false);

    EXPECT_EQ(sender.Redact("a 123:SECRET b 123:SECRET"), "a [REDACTED] b [REDACTED]");
    const std::string text = "[TG] 123:SECRET: " + std::string(2500, 'x');
    ASSERT_FALSE(sender.SendToDiscord("1", text, 0, "mabc"));
    ASSERT_FALSE(sender.SendToDiscord("1", text, 0, "mabc")); // a repeat after a restart
    auto requests = server.Requests();
    ASSERT_GE(requests.size(), 4u);
    ASSERT_EQ(requests.size() % 2, 0u);
    const std::size_t pieces = requests.size() / 2;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].Body.find("SECRET"), std::string::npos);
        const std::string nonce = "\"nonce\":\"mabc-" + std::to_string(i % pieces) + "\"";
        EXPECT_NE(requests[i].Body.find(nonce), std::string::npos) << requests[i].Body;
    }
    // Posted again (after a restart, say): the same nonces, so Discord creates nothing new.
    for (std::size_t i = 0; i < pieces; ++i)
        EXPECT_EQ(requests[pieces + i].Body, requests[i].Body);
}

} // namespace
} // namespace velmora
