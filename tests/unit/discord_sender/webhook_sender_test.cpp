#include "src/discord_sender/webhook_sender.h"

#include "platform/base/log.h"
#include "tests/unit/support/fake_clock.h"
#include "tests/unit/support/loopback_http_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackHttpServer;
using testsupport::ScriptedResponse;

const ScriptedResponse kMe{200, "OK", {}, R"({"id": "42", "username": "velmora-test"})"};
const ScriptedResponse kOwn{
    200,
    "OK",
    {},
    R"([{"id": "900", "type": 1, "name": "Velmora", "token": "hook-secret", "user": {"id": "42"}}])"};

class WebhookSenderTest : public ::testing::Test {
protected:
    std::shared_ptr<platform::DiscordRest> makeRest() {
        auto http = platform::HttpClient::Create();
        EXPECT_TRUE(http);
        platform::DiscordRestSettings settings;
        settings.ApiBase = server.BaseUrl() + "/api";
        settings.Authorization = "Bot x";
        settings.RetryLimit = 0s;
        settings.Timing = clock.Repeat();
        settings.LimiterTiming = clock.Limiter();
        return std::make_shared<platform::DiscordRest>(*http, settings);
    }
    ~WebhookSenderTest() override { log::SetSecrets({}); }

    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& request : server.Requests())
            out.push_back(request.Method + " " + request.Target);
        return out;
    }

    velmora::testing::FakeClock clock;
    LoopbackHttpServer server;
    std::shared_ptr<platform::DiscordRest> rest = makeRest();
    DiscordSender bot{nullptr, "123:SECRET", false};
    WebhookSender webhook{rest, bot, false, ""};
};

// What RELAY_EDITS needs of a webhook post: its id, then the webhook's own edit and delete.
TEST_F(WebhookSenderTest, PostsEditsAndDeletesThroughItsOwnRoutes) {
    server.Script({kMe,
                   kOwn,
                   {200, "OK", {}, R"({"id": "701"})"},
                   {200, "OK", {}, R"({"id": "701"})"},
                   {204, "No Content", {}, ""}});
    ASSERT_FALSE(webhook.Prepare("555"));
    EXPECT_EQ(webhook.WebhookID(), "900");
    // The token is a secret of the log from now on.
    EXPECT_EQ(log::Redact("/webhooks/900/hook-secret"), "/webhooks/900/[REDACTED]");

    std::vector<std::string> ids;
    ASSERT_FALSE(
        webhook.Post("Alice alice", "[TG] Alice alice: ", "see 123:SECRET", {}, nullptr, &ids));
    EXPECT_EQ(ids, std::vector<std::string>{"701"});
    ASSERT_FALSE(webhook.EditMessage("701", "seen 123:SECRET"));
    ASSERT_FALSE(webhook.DeleteMessage("701"));

    EXPECT_EQ(targets(), (std::vector<std::string>{
                             "GET /api/v9/users/@me",
                             "GET /api/v9/channels/555/webhooks",
                             "POST /api/v9/webhooks/900/hook-secret?wait=true",
                             "PATCH /api/v9/webhooks/900/hook-secret/messages/701",
                             "DELETE /api/v9/webhooks/900/hook-secret/messages/701",
                         }));
    auto requests = server.Requests();
    EXPECT_EQ(requests[2].Body,
              R"({"content":"see [REDACTED]","username":"Alice alice","tts":false,)"
              R"("allowed_mentions":{"parse":[]}})");
    EXPECT_EQ(requests[3].Body, R"({"content":"seen [REDACTED]","allowed_mentions":{"parse":[]}})");
}

TEST_F(WebhookSenderTest, CreatesItsWebhookWhenThereIsNone) {
    const ScriptedResponse others{
        200,
        "OK",
        {},
        R"([{"id": "1", "type": 1, "name": "Velmora", "token": "t", "user": {"id": "7"}}])"};
    server.Script(
        {kMe,
         others,
         {200, "OK", {}, R"({"id": "901", "type": 1, "name": "Velmora", "token": "new"})"}});
    ASSERT_FALSE(webhook.Prepare("555"));
    EXPECT_EQ(webhook.WebhookID(), "901");
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].Method + " " + requests[2].Target, "POST /api/v9/channels/555/webhooks");
    EXPECT_EQ(requests[2].Body, R"({"name":"Velmora"})");
    EXPECT_EQ(requests[2].Header("Authorization"), "Bot x");
}

TEST_F(WebhookSenderTest, WithoutManageWebhooksPrepareFailsAndNothingIsPosted) {
    server.Script(
        {kMe, {403, "Forbidden", {}, R"({"message": "Missing Permissions", "code": 50013})"}});
    Error error = webhook.Prepare("555");
    ASSERT_TRUE(error);
    EXPECT_NE(error.Text().find("Missing Permissions"), std::string::npos) << error.Text();
    EXPECT_EQ(webhook.WebhookID(), "");
    EXPECT_TRUE(webhook.Post("Alice", "[TG] Alice: ", "hi", {}));
    EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(WebhookSenderTest, ARefusedNameIsTriedOnceMoreOnly) {
    const ScriptedResponse refused{
        400,
        "Bad Request",
        {},
        R"({"message": "Invalid Form Body", "code": 50035, "errors": {"username": {"_errors":
            [{"code": "USERNAME_INVALID", "message": "Username is invalid"}]}}})"};
    server.Script({kMe, kOwn, refused, refused});
    ASSERT_FALSE(webhook.Prepare("555"));
    Error error = webhook.Post("everyone", "[TG] everyone: ", "hi", {});
    ASSERT_TRUE(error); // refused again: the caller logs the loss, nothing is dropped silently
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_NE(requests[2].Body.find(R"("content":"hi","username":"everyone")"), std::string::npos);
    EXPECT_NE(requests[3].Body.find(R"("content":"[TG] everyone: hi","username":"Telegram user")"),
              std::string::npos)
        << requests[3].Body;
}

TEST_F(WebhookSenderTest, AWebhookGoneIsMadeAgainOnlyBeforeAnyPieceWent) {
    const ScriptedResponse gone{
        404, "Not Found", {}, R"({"message": "Unknown Webhook", "code": 10015})"};
    const ScriptedResponse none{200, "OK", {}, "[]"};
    const ScriptedResponse made{
        200, "OK", {}, R"({"id": "902", "type": 1, "name": "Velmora", "token": "again"})"};
    const ScriptedResponse created{200, "OK", {}, R"({"id": "703"})"};
    const std::string twoPieces = std::string(1999, 'a') + " " + std::string(100, 'b');
    server.Script({kMe, kOwn,
                   // Gone before the first piece: found again, and the whole text goes.
                   gone, kMe, none, made, created, created,
                   // Gone after the first piece: the second is lost, the first not repeated.
                   created, gone});
    ASSERT_FALSE(webhook.Prepare("555"));
    std::vector<std::string> ids;
    ASSERT_FALSE(webhook.Post("Alice", "[TG] Alice: ", twoPieces, {}, nullptr, &ids));
    EXPECT_EQ(ids, (std::vector<std::string>{"703", "703"}));
    EXPECT_EQ(webhook.WebhookID(), "902");
    EXPECT_TRUE(webhook.Post("Alice", "[TG] Alice: ", twoPieces, {}));
    auto all = targets();
    ASSERT_EQ(all.size(), 10u);
    EXPECT_EQ(all[6], "POST /api/v9/webhooks/902/again?wait=true");
    EXPECT_EQ(all[9], "POST /api/v9/webhooks/902/again?wait=true");
}

} // namespace
} // namespace velmora
