#include "platform/discord/discord_rest.h"
#include "platform/discord/discord_webhook.h"
#include "tests/unit/support/fake_clock.h"
#include "tests/unit/support/loopback_http_server.h"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
using velmora::testsupport::LoopbackHttpServer;
using velmora::testsupport::ScriptedResponse;

constexpr char kAuthorization[] = "Bot test-token-not-real";
const DiscordRest::Webhook kHook{"900", "hook-secret-not-real"};

class WebhookRestTest : public ::testing::Test {
protected:
    DiscordRest makeRest(std::chrono::seconds retryLimit = 10s) {
        auto http = HttpClient::Create();
        EXPECT_TRUE(http) << http.error().Text();
        DiscordRestSettings settings;
        settings.ApiBase = server.BaseUrl() + "/api";
        settings.Authorization = kAuthorization;
        settings.Timeout = 10s;
        settings.RetryLimit = retryLimit;
        settings.Timing = clock.Repeat();
        settings.LimiterTiming = clock.Limiter();
        return DiscordRest(*http, settings);
    }

    velmora::testing::FakeClock clock;
    LoopbackHttpServer server;
    DiscordRest rest = makeRest();
};

TEST_F(WebhookRestTest, ExecuteWaitsForTheMessageAndSendsNoBotAuthorization) {
    server.Script({{200, "OK", {}, R"({"id": "777", "webhook_id": "900"})"}});
    WebhookMessage message;
    message.Content = "hello";
    message.Username = "Alice alice";
    message.SuppressMentions = true;
    auto id = rest.ExecuteWebhook(kHook, message);
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(*id, "777");

    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Method, "POST");
    EXPECT_EQ(requests[0].Target, "/api/v9/webhooks/900/hook-secret-not-real?wait=true");
    EXPECT_EQ(requests[0].Header("Authorization"), "");
    EXPECT_EQ(requests[0].Body, R"({"content":"hello","username":"Alice alice","tts":false,)"
                                R"("allowed_mentions":{"parse":[]}})");
}

TEST_F(WebhookRestTest, EditAndDeleteGoToTheWebhooksMessageRoutes) {
    server.Script({{200, "OK", {}, R"({"id": "777"})"}, {204, "No Content", {}, ""}});
    WebhookMessage edit;
    edit.Content = "fixed typo";
    ASSERT_FALSE(rest.EditWebhookMessage(kHook, "777", edit));
    ASSERT_FALSE(rest.DeleteWebhookMessage(kHook, "777"));

    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Method, "PATCH");
    EXPECT_EQ(requests[0].Target, "/api/v9/webhooks/900/hook-secret-not-real/messages/777");
    EXPECT_EQ(requests[0].Body, R"({"content":"fixed typo"})");
    EXPECT_EQ(requests[1].Method, "DELETE");
    EXPECT_EQ(requests[1].Target, "/api/v9/webhooks/900/hook-secret-not-real/messages/777");
    for (const auto& request : requests)
        EXPECT_EQ(request.Header("Authorization"), "");
}

TEST_F(WebhookRestTest, OutcomesOfEditAndDelete) {
    const std::string unknown = R"({"message": "Unknown Message", "code": 10008})";
    struct Case {
        const char* what;
        ScriptedResponse response;
        bool editFails, deleteFails;
    };
    const Case cases[] = {
        // Gone already: nothing left to delete, but an edit did not happen.
        {"unknown message", {404, "Not Found", {}, unknown}, true, false},
        // The webhook is gone, its messages are not.
        {"unknown webhook",
         {404, "Not Found", {}, R"({"message": "Unknown Webhook", "code": 10015})"},
         true,
         true},
        {"invalid token",
         {401, "Unauthorized", {}, R"({"message": "Invalid Webhook Token", "code": 50027})"},
         true,
         true},
        {"missing access", {403, "Forbidden", {}, R"({"code": 50001})"}, true, true},
    };
    DiscordRest once = makeRest(0s);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.Script({c.response, c.response});
        EXPECT_EQ(static_cast<bool>(once.EditWebhookMessage(kHook, "1", {})), c.editFails);
        EXPECT_EQ(static_cast<bool>(once.DeleteWebhookMessage(kHook, "1")), c.deleteFails);
    }
}

TEST_F(WebhookRestTest, ASuccessThatNamesNoMessageIsStillASuccess) {
    // Posted either way: taking it for a failure would post it again.
    server.Script({{204, "No Content", {}, ""}, {200, "OK", {}, "not json"}});
    for (int i = 0; i < 2; ++i) {
        auto id = rest.ExecuteWebhook(kHook, {});
        ASSERT_TRUE(id) << id.error().Text();
        EXPECT_EQ(*id, "");
    }
}

TEST_F(WebhookRestTest, ARepeatedEditAfterA5xxGoesThroughTheRepeatPolicy) {
    server.Script({{502, "Bad Gateway", {}, "<html>"}, {200, "OK", {}, R"({"id": "1"})"}});
    WebhookMessage edit;
    edit.Content = "x";
    ASSERT_FALSE(rest.EditWebhookMessage(kHook, "1", edit));
    EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(WebhookPayloadTest, FindsOnlyTheBotsOwnIncomingWebhookByName) {
    auto webhooks = DecodeWebhooks(R"([
        {"id": "1", "type": 1, "name": "Velmora", "token": "t1", "user": {"id": "42"}},
        {"id": "2", "type": 2, "name": "Velmora", "user": {"id": "7"}},
        {"id": "3", "type": 1, "name": "GitHub", "token": "t3", "user": {"id": "7"}},
        {"id": "4", "type": 1, "name": "Velmora", "user": {"id": "7"}},
        {"id": "5", "type": 1, "name": "Velmora", "token": "t5", "user": {"id": "7"}},
        "not an object"
    ])");
    ASSERT_TRUE(webhooks) << webhooks.error().Text();
    ASSERT_EQ(webhooks->size(), 5u);
    struct Case {
        const char* user;
        const char* name;
        const char* found; // "" for none
    };
    const Case cases[] = {
        {"7", "Velmora", "5"}, // 2 follows a channel, 4 has no token for us
        {"42", "Velmora", "1"}, {"7", "GitHub", "3"}, {"8", "Velmora", ""},
        {"7", "velmora", ""},   {"", "Velmora", ""},
    };
    for (const Case& c : cases) {
        const DiscordWebhook* own = FindOwnWebhook(*webhooks, c.user, c.name);
        EXPECT_EQ(own ? own->ID : "", c.found) << c.user << " " << c.name;
    }
    EXPECT_FALSE(DecodeWebhooks(R"({"message": "Missing Permissions", "code": 50013})"));
}

TEST(WebhookPayloadTest, DecodesACreatedWebhookOrFails) {
    auto made = DecodeWebhook(
        R"({"id": "9", "type": 1, "name": "Velmora", "token": "tok", "channel_id": "5"})");
    ASSERT_TRUE(made) << made.error().Text();
    EXPECT_EQ(made->ID, "9");
    EXPECT_EQ(made->Token, "tok");
    EXPECT_EQ(made->ChannelID, "5");
    for (const char* body : {"", "[]", R"({"id": "9"})", R"({"token": "tok"})"})
        EXPECT_FALSE(DecodeWebhook(body)) << body;
}

TEST(WebhookPayloadTest, RecognisesARefusedUsername) {
    struct Case {
        const char* body;
        bool refused;
    };
    const Case cases[] = {
        {R"({"message": "Invalid Form Body", "code": 50035, "errors": {"username": {"_errors":
            [{"code": "USERNAME_INVALID_CONTAINS", "message": "Username cannot contain \"discord\""}]}}})",
         true},
        {R"({"message": "Invalid Form Body", "code": 50035, "errors": {"content": {"_errors":
            [{"code": "BASE_TYPE_MAX_LENGTH"}]}}})",
         false},
        // A compatible server says it in its message, or in plain text.
        {R"({"message": "Username cannot contain \"discord\"", "code": 50035})", true},
        {R"({"username": ["Username is invalid"]})", true},
        {"USERNAME_INVALID_CONTAINS", true},
        {R"({"message": "Cannot send an empty message", "code": 50006})", false},
        {"<html>", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsUsernameRefusal(c.body), c.refused) << c.body;
}

TEST(WebhookPayloadTest, EncodesExecuteAndEdit) {
    WebhookMessage message;
    message.Content = "hi \"there\"";
    message.Username = "Алиса";
    message.AvatarUrl = "https://pictures.example/a.png?s=1";
    EXPECT_EQ(EncodeExecuteWebhook(message),
              R"({"content":"hi \"there\"","username":"Алиса",)"
              R"("avatar_url":"https://pictures.example/a.png?s=1","tts":false})");
    EXPECT_EQ(EncodeExecuteWebhook({}), R"({"tts":false})");
    // An edit always names the content: an empty one clears it.
    EXPECT_EQ(EncodeEditWebhookMessage({}), R"({"content":""})");
    EXPECT_EQ(EncodeCreateWebhook("Velmora"), R"({"name":"Velmora"})");
}

} // namespace
} // namespace velmora::platform
