#include "platform/telegram/telegram_client.h"
#include "tests/unit/support/loopback_http_server.h"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

using velmora::testsupport::LoopbackHttpServer;
using velmora::testsupport::ScriptedResponse;

TEST(TelegramClientTest, AnswerWithoutAnEnvelopeIsJudgedByItsStatus) {
    struct Case {
        const char* name;
        ScriptedResponse response;
        bool envelope; // false: a decoding failure
        std::int64_t errorCode;
        std::string error;
    };
    const std::string longBody = "<html>" + std::string(300, 'x') + "</html>";
    const Case cases[] = {
        {"description",
         {400,
          "Bad Request",
          {},
          R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})"},
         true,
         400,
         "Bad Request: chat not found"},
        {"flood control",
         {429,
          "Too Many Requests",
          {},
          R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 5","parameters":{"retry_after":5}})"},
         true,
         429,
         "Too Many Requests: retry after 5"},
        {"proxy page",
         {502, "Bad Gateway", {}, "<html>\r\n<body>\r\n<h1>502 Bad Gateway</h1>\r\n</body></html>"},
         true,
         502,
         "HTTP 502 Bad Gateway, <html> <body> <h1>502 Bad Gateway</h1> </body></html>"},
        {"long page",
         {503, "Service Unavailable", {}, longBody},
         true,
         503,
         "HTTP 503 Service Unavailable, " + longBody.substr(0, 200) + "..."},
        {"no description",
         {200, "OK", {}, R"({"ok":false})"},
         true,
         0,
         R"(HTTP 200 OK, {"ok":false})"},
        {"not an envelope with 200", {200, "OK", {}, "<html>oops</html>"}, false, 0, ""},
    };
    LoopbackHttpServer server;
    auto http = HttpClient::Create();
    ASSERT_TRUE(http);
    TelegramClient client(*http, server.BaseUrl(), "1:token");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.Script({c.response});
        auto envelope = client.RawRequest("sendMessage", {{"chat_id", "1"}});
        ASSERT_EQ(static_cast<bool>(envelope), c.envelope)
            << (envelope ? "" : envelope.error().Text());
        if (!envelope)
            continue;
        EXPECT_FALSE(envelope->Ok);
        EXPECT_EQ(envelope->ErrorCode, c.errorCode);
        EXPECT_EQ(envelope->HttpStatus, c.response.Status);
        EXPECT_EQ(EnvelopeError(*envelope).Text(), c.error);
    }
}

TEST(TelegramClientTest, BodyStartIsNotCutInsideACharacter) {
    LoopbackHttpServer server;
    auto http = HttpClient::Create();
    ASSERT_TRUE(http);
    TelegramClient client(*http, server.BaseUrl(), "1:token");
    std::string body;
    for (int i = 0; i < 150; ++i)
        body += "ж";   // two bytes each: byte 200 starts a character
    body = "x" + body; // now byte 200 is in the middle of one
    server.Script({{502, "Bad Gateway", {}, body}});
    auto envelope = client.RawRequest("sendMessage", {});
    ASSERT_TRUE(envelope);
    const std::string text = EnvelopeError(*envelope).Text();
    ASSERT_TRUE(text.ends_with("..."));
    const std::string kept = text.substr(std::string("HTTP 502 Bad Gateway, ").size());
    EXPECT_EQ(kept, body.substr(0, 199) + "...");
}

} // namespace
} // namespace velmora::platform
