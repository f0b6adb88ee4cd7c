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

namespace velmora {
namespace {

TEST(DiscordSenderTest, MarkdownIsCutWithItsMarkersClosedAndTheEscapedTokenRedacted) {
    velmora::testing::FakeClock clock;
    testsupport::LoopbackHttpServer server;
    server.SetFallback({200, "OK", {}, "{}"});
    auto http = platform::HttpClient::Create();
    ASSERT_TRUE(http);
    platform::DiscordRestSettings settings;
    settings.ApiBase = server.BaseUrl() + "/api";
    settings.Authorization = "Bot x";
    settings.Timing = clock.Repeat();
    settings.LimiterTiming = clock.Limiter();
    DiscordSender sender(std::make_shared<platform::DiscordRest>(*http, settings), "123:SE_CRET",
                         false, true);

    // As the markdown of a Telegram message shows the token: its underscore escaped.
    EXPECT_EQ(sender.Redact("a 123:SE\\_CRET b 123:SE_CRET"), "a [REDACTED] b [REDACTED]");
    std::string words;
    for (int i = 0; i < 400; ++i)
        words += "word ";
    ASSERT_FALSE(sender.SendToDiscord("1", "[TG] bob: **" + words + "**", 10, "mabc"));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].Body.find(R"("content":"[TG] bob: **word )"), std::string::npos);
    EXPECT_NE(requests[0].Body.find(R"( word**")"), std::string::npos);
    EXPECT_NE(requests[1].Body.find(R"("content":"**word )"), std::string::npos);
}

} // namespace
} // namespace velmora
