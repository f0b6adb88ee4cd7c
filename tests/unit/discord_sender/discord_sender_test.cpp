#include "src/discord_sender/discord_sender.h"

#include "tests/unit/support/fake_clock.h"
#include "tests/unit/support/loopback_http_server.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Discord's REST on the loopback server, its waits on the fake clock.
platform::DiscordRestSettings restSettings(const testsupport::LoopbackHttpServer& server,
                                           velmora::testing::FakeClock& clock) {
    platform::DiscordRestSettings settings;
    settings.ApiBase = server.BaseUrl() + "/api";
    settings.Authorization = "Bot x";
    settings.Timing = clock.Repeat();
    settings.LimiterTiming = clock.Limiter();
    return settings;
}

using namespace std::chrono_literals;
using testsupport::LoopbackHttpServer;

TEST(DiscordSenderTest, RedactsTheTokenAndGivesEachPieceTheNonceOfItsSource) {
    velmora::testing::FakeClock clock;
    LoopbackHttpServer server;
    server.SetFallback({200, "OK", {}, "{}"});
    auto http = platform::HttpClient::Create();
    ASSERT_TRUE(http);
    const platform::DiscordRestSettings settings = restSettings(server, clock);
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

TEST(DiscordSenderTest, AThreadAnswersWithItsFirstPieceAndCollectsThePostsMade) {
    velmora::testing::FakeClock clock;
    LoopbackHttpServer server;
    server.Script({{200, "OK", {}, R"({"id":"501"})"}, {200, "OK", {}, R"({"id":"502"})"}});
    server.SetFallback({204, "No Content", {}, ""});
    auto http = platform::HttpClient::Create();
    ASSERT_TRUE(http);
    const platform::DiscordRestSettings settings = restSettings(server, clock);
    DiscordSender sender(std::make_shared<platform::DiscordRest>(*http, settings), "", false);

    DiscordConversation thread{"400", {}};
    ASSERT_FALSE(sender.SendToDiscord("1", std::string(2500, 'x'), 0, "n", &thread));
    EXPECT_EQ(thread.Made,
              (std::vector<DiscordPost>{{"501", DiscordVia::Bot}, {"502", DiscordVia::Bot}}));
    ASSERT_FALSE(sender.EditDiscordPost("1", thread.Made[0], "new"));
    ASSERT_FALSE(sender.DeleteDiscordPost("1", thread.Made[1]));
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_NE(requests[0].Body.find(R"("message_reference":{"message_id":"400")"),
              std::string::npos);
    EXPECT_EQ(requests[1].Body.find("message_reference"), std::string::npos);
    EXPECT_EQ(requests[2].Method, "PATCH");
    EXPECT_EQ(requests[2].Target, "/api/v9/channels/1/messages/501");
    EXPECT_EQ(requests[3].Method, "DELETE");
    EXPECT_EQ(requests[3].Target, "/api/v9/channels/1/messages/502");
    // A webhook's post is not changed through the bot's routes.
    EXPECT_TRUE(sender.EditDiscordPost("1", {"503", DiscordVia::Webhook}, "x"));
    EXPECT_EQ(server.Requests().size(), 4u);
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
    const platform::DiscordRestSettings settings = restSettings(server, clock);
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
