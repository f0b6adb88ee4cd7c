#include "platform/discord/discord_rest.h"
#include "platform/http/multipart_name.h"
#include "tests/unit/support/fake_clock.h"
#include "tests/unit/support/loopback_http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using velmora::testsupport::LoopbackHttpServer;
using velmora::testsupport::RecordedRequest;
using velmora::testsupport::ScriptedResponse;

constexpr char kAuthorization[] = "Bot test-token-not-real";

DiscordMessage text(std::string content) {
    DiscordMessage message;
    message.Content = std::move(content);
    return message;
}

// The nonce of a create-message body, which differs from run to run.
std::string nonceOf(const std::string& body) {
    const std::size_t at = body.find(R"("nonce":")");
    if (at == std::string::npos)
        return "";
    const std::size_t start = at + 9;
    return body.substr(start, body.find('"', start) - start);
}

// The body with its nonce replaced by N.
std::string withoutNonce(const std::string& body) {
    const std::string nonce = nonceOf(body);
    std::string out = body;
    if (!nonce.empty())
        out.replace(out.find(nonce), nonce.size(), "N");
    return out;
}

TEST(EscapeMultipartFileNameTest, EscapesQuotingAndReplacesControlCharacters) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"photo.jpg", "photo.jpg"},
        {"", ""},
        {"say \"hi\".txt", "say \\\"hi\\\".txt"},
        {"c:\\dir\\x.bin", "c:\\\\dir\\\\x.bin"},
        {"\\\"", "\\\\\\\""},
        {"two\r\nlines", "two__lines"},
        {std::string("\t\x01\x1f\x7f", 4), "____"},
        {std::string("nul\0byte", 8), "nul_byte"},
        {"фото 🙂.png", "фото 🙂.png"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EscapeMultipartFileName(c.in), c.out) << c.in;
    }
}

TEST(EncodeCreateMessageTest, WritesContentTtsAndMentionSetting) {
    struct Case {
        const char* content;
        bool suppressMentions;
        const char* json;
        const char* nonce = "";
    };
    const Case cases[] = {
        {"hi", true,
         R"({"content":"hi","tts":false,"allowed_mentions":{"parse":[]},"nonce":"n1","enforce_nonce":true})",
         "n1"},
        {"hi", false, R"({"content":"hi","tts":false})"},
        {"", false, R"({"tts":false})"},
        {"hi", true, R"({"content":"hi","tts":false,"allowed_mentions":{"parse":[]}})"},
        {"", true, R"({"tts":false,"allowed_mentions":{"parse":[]}})"},
        {"a \"quote\"\nand @everyone", false,
         R"({"content":"a \"quote\"\nand @everyone","tts":false})"},
        {"привет 🙂", false, R"({"content":"привет 🙂","tts":false})"},
    };
    for (const Case& c : cases) {
        DiscordMessage message;
        message.Content = c.content;
        message.SuppressMentions = c.suppressMentions;
        message.Nonce = c.nonce;
        EXPECT_EQ(EncodeCreateMessage(message), c.json);
    }
}

TEST(EncodeCreateMessageTest, AReplyAndAnEditAndTheCreatedID) {
    DiscordMessage reply;
    reply.Content = "yes";
    reply.ReplyTo = "42";
    EXPECT_EQ(EncodeCreateMessage(reply),
              R"({"content":"yes","tts":false,"message_reference":{"message_id":"42",)"
              R"("fail_if_not_exists":false}})");
    EXPECT_EQ(EncodeEditMessage("new", true),
              R"({"content":"new","allowed_mentions":{"parse":[]}})");
    EXPECT_EQ(EncodeEditMessage("", false), R"({"content":""})");
    // The id goes into later paths: digits or nothing.
    EXPECT_EQ(DecodeMessageID(R"({"id":"1300000000000000001","content":"x"})"),
              "1300000000000000001");
    for (const char* body : {R"({"id":"../../guilds/1"})", R"({"id":13})", "[]", "not json"})
        EXPECT_EQ(DecodeMessageID(body), "") << body;
}

TEST(DecodeGatewayUrlTest, ReadsTheUrlOrFails) {
    auto url = DecodeGatewayUrl(R"({"url": "wss://gateway.discord.gg"})");
    ASSERT_TRUE(url) << url.error().Text();
    EXPECT_EQ(*url, "wss://gateway.discord.gg");

    for (const char* body : {"", "not json", "[]", R"({"url": 5})", R"({"url": ""})", "{}"}) {
        EXPECT_FALSE(DecodeGatewayUrl(body)) << body;
    }
}

// A file with known bytes in the temporary directory, removed afterwards.
class TempFile {
public:
    explicit TempFile(const std::string& content) {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora_test_XXXXXX");
        fd_ = ::mkstemp(pattern.data());
        path_ = pattern;
        if (fd_ >= 0) {
            EXPECT_EQ(::write(fd_, content.data(), content.size()),
                      static_cast<ssize_t>(content.size()));
            ::lseek(fd_, 0, SEEK_SET);
        }
    }
    ~TempFile() {
        if (fd_ >= 0)
            ::close(fd_);
        std::filesystem::remove(path_);
    }
    int Fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string path_;
};

struct Part {
    std::string Headers;
    std::string Content;
};

std::vector<Part> parseMultipart(const RecordedRequest& request) {
    const std::string type = request.Header("Content-Type");
    const std::size_t at = type.find("boundary=");
    if (!type.starts_with("multipart/form-data") || at == std::string::npos) {
        ADD_FAILURE() << "not multipart: " << type;
        return {};
    }
    const std::string delimiter = "--" + type.substr(at + 9);
    std::string_view body = request.Body;
    std::vector<Part> parts;
    if (!body.starts_with(delimiter)) {
        ADD_FAILURE() << "body does not start with the boundary";
        return parts;
    }
    std::size_t pos = delimiter.size();
    while (body.substr(pos, 2) == "\r\n") {
        pos += 2;
        const std::size_t end = body.find("\r\n" + delimiter, pos);
        if (end == std::string_view::npos) {
            ADD_FAILURE() << "unterminated part";
            return parts;
        }
        std::string_view part = body.substr(pos, end - pos);
        const std::size_t split = part.find("\r\n\r\n");
        parts.push_back({std::string(part.substr(0, split)), std::string(part.substr(split + 4))});
        pos = end + 2 + delimiter.size();
    }
    EXPECT_EQ(body.substr(pos), "--\r\n");
    return parts;
}

class DiscordRestTest : public ::testing::Test {
protected:
    DiscordRest makeRest(std::string apiBase, std::chrono::seconds retryLimit = 10s) {
        auto http = HttpClient::Create();
        EXPECT_TRUE(http) << http.error().Text();
        DiscordRestSettings settings;
        settings.ApiBase = std::move(apiBase);
        settings.Authorization = kAuthorization;
        settings.Timeout = 10s;
        settings.RetryLimit = retryLimit;
        settings.Timing = clock.Repeat();
        settings.LimiterTiming = clock.Limiter();
        return DiscordRest(*http, settings);
    }

    static ScriptedResponse
    rateLimited(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return {429, "Too Many Requests", std::move(headers), std::move(body)};
    }

    velmora::testing::FakeClock clock;
    LoopbackHttpServer server;
    DiscordRest rest = makeRest(server.BaseUrl() + "/api");
};

TEST_F(DiscordRestTest, CreateMessagePostsJsonWithBotHeaders) {
    server.Script({{200, "OK", {}, R"({"id": "1"})"}});
    Error error = rest.CreateMessage("123456", text("hello"));
    ASSERT_FALSE(error) << error.Text();

    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Method, "POST");
    EXPECT_EQ(requests[0].Target, "/api/v9/channels/123456/messages");
    EXPECT_EQ(requests[0].Header("Authorization"), kAuthorization);
    EXPECT_THAT(requests[0].Header("User-Agent"),
                ::testing::MatchesRegex(R"(DiscordBot \(https://[^,]+, [0-9.]+\))"));
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(withoutNonce(requests[0].Body),
              R"({"content":"hello","tts":false,"nonce":"N","enforce_nonce":true})");
}

TEST_F(DiscordRestTest, EveryPostHasANonceOfItsOwnWithinDiscordsLength) {
    server.SetFallback({200, "OK", {}, "{}"});
    for (int i = 0; i < 50; ++i)
        ASSERT_FALSE(rest.CreateMessage("1", text("x")));
    std::set<std::string> nonces;
    for (const RecordedRequest& request : server.Requests()) {
        const std::string nonce = nonceOf(request.Body);
        EXPECT_FALSE(nonce.empty());
        EXPECT_LE(nonce.size(), 25u) << nonce;
        nonces.insert(nonce);
    }
    EXPECT_EQ(nonces.size(), 50u);
    // Another client (a restarted process) does not start the same sequence.
    DiscordRest other = makeRest(server.BaseUrl() + "/api");
    ASSERT_FALSE(other.CreateMessage("1", text("x")));
    EXPECT_FALSE(nonces.contains(nonceOf(server.Requests().back().Body)));
}

TEST_F(DiscordRestTest, StatusDecidesSuccessOrTheErrorText) {
    struct Case {
        ScriptedResponse response;
        std::string error; // empty: success
    };
    const Case cases[] = {
        {{200, "OK", {}, "{}"}, ""},
        {{201, "Created", {}, "{}"}, ""},
        {{204, "No Content", {}, ""}, ""},
        {{403, "Forbidden", {}, R"({"message": "Missing Access", "code": 50001})"},
         R"(HTTP 403 Forbidden, {"message": "Missing Access", "code": 50001})"},
        {{400, "Bad Request", {}, R"({"message": "Cannot send an empty message", "code": 50006})"},
         R"(HTTP 400 Bad Request, {"message": "Cannot send an empty message", "code": 50006})"},
        {{401, "Unauthorized", {}, R"({"message": "401: Unauthorized", "code": 0})"},
         R"(HTTP 401 Unauthorized, {"message": "401: Unauthorized", "code": 0})"},
        {{500, "Internal Server Error", {}, ""},
         "Exceeded Max retries HTTP 500 Internal Server Error, "},
        {{503, "Service Unavailable", {}, "busy"},
         "Exceeded Max retries HTTP 503 Service Unavailable, busy"},
        {{202, "Accepted", {}, "queued"}, "HTTP 202 Accepted, queued"},
        // Last: it holds the route for the wait it names.
        {{429, "Too Many Requests", {}, R"({"retry_after": 0})"},
         R"(HTTP 429 Too Many Requests, {"retry_after": 0})"},
    };
    // No repeats at all: each answer is final.
    DiscordRest once = makeRest(server.BaseUrl() + "/api", 0s);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.response.Status);
        server.Script({c.response});
        Error error = once.CreateMessage("1", text("x"));
        EXPECT_EQ(error.Text(), c.error);
        EXPECT_EQ(static_cast<bool>(error), !c.error.empty());
    }
    EXPECT_EQ(server.Requests().size(), std::size(cases));
}

TEST_F(DiscordRestTest, ServerErrorsAreRepeatedWithTheSameNonce) {
    for (int status : {500, 502, 503, 504}) {
        SCOPED_TRACE(status);
        const std::size_t before = server.Requests().size();
        server.Script({{status, "", {}, "<html>down</html>"}, {200, "OK", {}, "{}"}});
        Error error = rest.CreateMessage("1", text("x"));
        EXPECT_FALSE(error) << error.Text();
        auto requests = server.Requests();
        ASSERT_EQ(requests.size(), before + 2);
        // The same body, nonce included: Discord answers the repeat with the first message.
        EXPECT_EQ(requests[before + 1].Body, requests[before].Body);
        EXPECT_FALSE(nonceOf(requests[before].Body).empty());
    }
}

TEST_F(DiscordRestTest, RepeatsStopWhenTheirWaitsWouldPassTheRetryLimit) {
    // Back-off of 1 s, then 2 s: the second would bring the waits to 3 s, past the limit of 2.
    DiscordRest limited = makeRest(server.BaseUrl() + "/api", 2s);
    const ScriptedResponse unavailable{503, "Service Unavailable", {}, "<html>503</html>"};
    server.Script({unavailable, unavailable, unavailable});
    Error error = limited.CreateMessage("1", text("x"));
    EXPECT_EQ(error.Text(), "Exceeded Max retries HTTP 503 Service Unavailable, <html>503</html>");
    EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(DiscordRestTest, RateLimitBeyondTheRetryLimitFailsAtOnceAndHoldsTheRoute) {
    DiscordRest limited = makeRest(server.BaseUrl() + "/api", 2s);
    server.Script({rateLimited(R"({"retry_after": 3600, "global": false})")});
    server.SetFallback({200, "OK", {}, "{}"});
    Error error = limited.CreateMessage("1", text("x"));
    EXPECT_EQ(error.Text(),
              R"(HTTP 429 Too Many Requests, {"retry_after": 3600, "global": false})");
    // The route stays held: the next post gives up without a request, another route goes on.
    error = limited.CreateMessage("1", text("y"));
    EXPECT_THAT(error.Text(), HasSubstr("rate limited on POST /channels/1/messages for"));
    EXPECT_FALSE(limited.CreateMessage("2", text("z")));
    EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(DiscordRestTest, RateLimitedRequestIsRepeatedAfterTheNamedWait) {
    struct Case {
        std::string name;
        ScriptedResponse response;
        std::chrono::milliseconds wait;
    };
    const Case cases[] = {
        {"retry_after in the body",
         rateLimited(
             R"({"message": "You are being rate limited.", "retry_after": 0.7, "global": false})"),
         700ms},
        {"Retry-After header", rateLimited("", {{"Retry-After", "1"}}), 1000ms},
        {"global",
         rateLimited(R"({"retry_after": 2, "global": true})", {{"X-RateLimit-Global", "true"}}),
         2000ms},
        // Below the floor: never a tight loop.
        {"a wait of nothing", rateLimited(R"({"retry_after": 0})"), 500ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiscordRest fresh = makeRest(server.BaseUrl() + "/api");
        const std::size_t before = server.Requests().size();
        const auto started = clock.Now();
        server.Script({c.response, {200, "OK", {}, "{}"}});
        Error error = fresh.CreateMessage("1", text("x"));
        EXPECT_FALSE(error) << error.Text();
        auto requests = server.Requests();
        ASSERT_EQ(requests.size(), before + 2);
        EXPECT_EQ(clock.Now() - started, c.wait);
        EXPECT_EQ(requests[before + 1].Body, requests[before].Body);
    }
}

TEST_F(DiscordRestTest, RateLimitWithoutAWaitIsRepeatedWithGrowingPauses) {
    const ScriptedResponse limited = rateLimited(R"({"retry_after": 0, "global": false})");
    server.Script({limited, limited, limited, {200, "OK", {}, "{}"}});
    Error error = rest.CreateMessage("1", text("x"));
    EXPECT_FALSE(error) << error.Text();
    EXPECT_EQ(server.Requests().size(), 4u);
    // 0.5 s, then 1 s, then 2 s.
    EXPECT_EQ(clock.Elapsed(), 3500ms);
}

TEST_F(DiscordRestTest, ServerErrorsBackOffDoublingUpToTheLimit) {
    const ScriptedResponse unavailable{503, "Service Unavailable", {}, ""};
    server.Script({unavailable, unavailable, unavailable, {200, "OK", {}, "{}"}});
    ASSERT_FALSE(rest.CreateMessage("1", text("x")));
    EXPECT_EQ(clock.Elapsed(), 7s); // 1 + 2 + 4
}

TEST_F(DiscordRestTest, UsedUpBucketDelaysTheNextRequest) {
    server.Script({{200,
                    "OK",
                    {{"X-RateLimit-Bucket", "abc"},
                     {"X-RateLimit-Limit", "5"},
                     {"X-RateLimit-Remaining", "0"},
                     {"X-RateLimit-Reset-After", "3"}},
                    "{}"}});
    ASSERT_FALSE(rest.CreateMessage("1", text("first")));
    ASSERT_FALSE(rest.CreateMessage("1", text("second")));
    EXPECT_EQ(server.Requests().size(), 2u);
    EXPECT_EQ(clock.Elapsed(), 3s);
}

TEST_F(DiscordRestTest, AnAnnouncedAllowanceIsWaitedForWithoutAnyRepeatBudget) {
    // An allowance of 2 per 3 s and no repeats at all: a burst of 6 still goes whole.
    DiscordRest noRepeats = makeRest(server.BaseUrl() + "/api", 0s);
    for (int i = 0; i < 6; ++i) {
        const std::string remaining = i % 2 == 0 ? "1" : "0";
        server.Script({{200,
                        "OK",
                        {{"X-RateLimit-Bucket", "abc"},
                         {"X-RateLimit-Limit", "2"},
                         {"X-RateLimit-Remaining", remaining},
                         {"X-RateLimit-Reset-After", "3"}},
                        "{}"}});
        Error error = noRepeats.CreateMessage("1", text("m" + std::to_string(i)));
        EXPECT_FALSE(error) << i << ": " << error.Text();
    }
    EXPECT_EQ(server.Requests().size(), 6u);
    EXPECT_EQ(clock.Elapsed(), 6s);
}

TEST_F(DiscordRestTest, ConcurrentSendersAllSucceed) {
    server.SetFallback({200,
                        "OK",
                        {{"X-RateLimit-Bucket", "abc"},
                         {"X-RateLimit-Limit", "50"},
                         {"X-RateLimit-Remaining", "40"},
                         {"X-RateLimit-Reset-After", "5"}},
                        "{}"});
    const ScriptedResponse limited = rateLimited(R"({"retry_after": 0.05, "global": false})");
    server.Script({limited, limited});

    constexpr int kSenders = 8;
    std::vector<Error> errors(kSenders);
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i) {
        senders.emplace_back(
            [&, i] { errors[i] = rest.CreateMessage("1", text("message " + std::to_string(i))); });
    }
    for (auto& sender : senders)
        sender.join();
    for (const Error& error : errors)
        EXPECT_FALSE(error) << error.Text();
    EXPECT_EQ(server.Requests().size(), kSenders + 2u);
}

TEST_F(DiscordRestTest, FilesGoAsMultipartAfterThePayload) {
    TempFile first("first file bytes");
    TempFile second(std::string("\x89PNG\r\n\x1a\n\0binary", 14));
    server.Script({{200, "OK", {}, "{}"}});
    Error error = rest.CreateMessageWithFiles(
        "42", text("[TG] Ann: "),
        {{"say \"hi\" c:\\x.txt", first.Fd()}, {"two\r\nlines.png", second.Fd()}});
    ASSERT_FALSE(error) << error.Text();

    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Target, "/api/v9/channels/42/messages");
    EXPECT_EQ(requests[0].Header("Authorization"), kAuthorization);
    auto parts = parseMultipart(requests[0]);
    ASSERT_EQ(parts.size(), 3u);

    EXPECT_THAT(parts[0].Headers,
                HasSubstr(R"(Content-Disposition: form-data; name="payload_json")"));
    EXPECT_THAT(parts[0].Headers, HasSubstr("Content-Type: application/json"));
    EXPECT_EQ(withoutNonce(parts[0].Content),
              R"({"content":"[TG] Ann: ","tts":false,"nonce":"N","enforce_nonce":true})");

    EXPECT_THAT(parts[1].Headers, HasSubstr(R"(name="files[0]"; filename="say \"hi\" c:\\x.txt")"));
    EXPECT_THAT(parts[1].Headers, HasSubstr("Content-Type: application/octet-stream"));
    EXPECT_EQ(parts[1].Content, "first file bytes");

    EXPECT_THAT(parts[2].Headers, HasSubstr(R"(name="files[1]"; filename="two__lines.png")"));
    EXPECT_THAT(parts[2].Headers, HasSubstr("Content-Type: application/octet-stream"));
    EXPECT_EQ(parts[2].Content, std::string("\x89PNG\r\n\x1a\n\0binary", 14));
}

TEST_F(DiscordRestTest, RepeatedUploadSendsTheFilesFromTheStart) {
    TempFile file("the whole content");
    server.Script({rateLimited(R"({"retry_after": 0.05, "global": false})"),
                   {502, "Bad Gateway", {}, ""},
                   {200, "OK", {}, "{}"}});
    Error error = rest.CreateMessageWithFiles("42", text(""), {{"a.txt", file.Fd()}});
    ASSERT_FALSE(error) << error.Text();

    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const RecordedRequest& request : requests) {
        auto parts = parseMultipart(request);
        ASSERT_EQ(parts.size(), 2u);
        // One post: every repeat carries the same nonce.
        EXPECT_EQ(parts[0].Content, parseMultipart(requests[0])[0].Content);
        EXPECT_EQ(withoutNonce(parts[0].Content),
                  R"({"tts":false,"nonce":"N","enforce_nonce":true})");
        EXPECT_EQ(parts[1].Content, "the whole content");
    }
}

TEST_F(DiscordRestTest, GatewayUrlReadsTheReply) {
    server.Script({{200, "OK", {}, R"({"url": "wss://gateway.discord.gg"})"},
                   {401, "Unauthorized", {}, R"({"message": "401: Unauthorized", "code": 0})"}});
    auto url = rest.GatewayUrl();
    ASSERT_TRUE(url) << url.error().Text();
    EXPECT_EQ(*url, "wss://gateway.discord.gg");

    auto refused = rest.GatewayUrl();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(),
              R"(HTTP 401 Unauthorized, {"message": "401: Unauthorized", "code": 0})");

    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Method, "GET");
    EXPECT_EQ(requests[0].Target, "/api/v9/gateway");
}

TEST_F(DiscordRestTest, GatewayUrlRepeatsABadGatewayAndWaitsOutRateLimits) {
    const ScriptedResponse url{200, "OK", {}, R"({"url": "wss://gateway.discord.gg"})"};
    const ScriptedResponse badGateway{502, "Bad Gateway", {}, "<html>502</html>"};
    struct Case {
        std::string name;
        std::vector<ScriptedResponse> answers;
        std::string error; // empty: the URL comes
        std::size_t requests;
        std::chrono::milliseconds waited;
    };
    const Case cases[] = {
        {"502 twice, then the URL", {badGateway, badGateway, url}, "", 3, 0ms},
        {"502 past the three repeats",
         {badGateway, badGateway, badGateway, badGateway},
         "Exceeded Max retries HTTP 502 Bad Gateway, <html>502</html>",
         4,
         0ms},
        {"429s waited out, longer than any delivery's limit",
         {rateLimited(R"({"retry_after": 20})"), rateLimited(R"({"retry_after": 0})"), url},
         "",
         3,
         21000ms}, // 20 s, then the floor after a second 429
        {"503 is not repeated",
         {{503, "Service Unavailable", {}, "down"}},
         "HTTP 503 Service Unavailable, down",
         1,
         0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiscordRest fresh = makeRest(server.BaseUrl() + "/api", 10s);
        const std::size_t before = server.Requests().size();
        const auto started = clock.Now();
        server.Script(c.answers);
        auto got = fresh.GatewayUrl();
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().Text();
            EXPECT_EQ(*got, "wss://gateway.discord.gg");
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().Text(), c.error);
        }
        EXPECT_EQ(server.Requests().size() - before, c.requests);
        EXPECT_EQ(clock.Now() - started, c.waited);
    }
}

TEST_F(DiscordRestTest, TransportFailureIsTheErrorAndHidesTheToken) {
    std::string closedBase;
    {
        LoopbackHttpServer gone;
        closedBase = gone.BaseUrl() + "/api";
    }
    DiscordRest unreachable = makeRest(closedBase, 0s);
    Error error = unreachable.CreateMessage("1", text("x"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error.Kind(), ErrorKind::NotSent);
    EXPECT_THAT(error.Text(), ::testing::Not(HasSubstr("test-token")));
}

} // namespace
} // namespace velmora::platform

namespace velmora::platform {
namespace {

TEST_F(DiscordRestTest, ReactionsGoToTheBotsOwnRouteWithTheEmojiEncodedAndRepeatAfterAFault) {
    struct Case {
        const char* name;
        const char* emoji;
        bool add;
        const char* method;
        const char* path;
    };
    const Case cases[] = {
        {"thumb added", "👍", true, "PUT",
         "/api/v9/channels/1/messages/2/reactions/%F0%9F%91%8D/@me"},
        {"heart with its selector removed", "\u2764\uFE0F", false, "DELETE",
         "/api/v9/channels/1/messages/2/reactions/%E2%9D%A4%EF%B8%8F/@me"},
        {"a sequence", "\u2764\uFE0F\u200D🔥", true, "PUT",
         "/api/v9/channels/1/messages/2/reactions/%E2%9D%A4%EF%B8%8F%E2%80%8D%F0%9F%94%A5/@me"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = server.Requests().size();
        server.Script({{502, "Bad Gateway", {}, "<html>down</html>"}, {204, "No Content", {}, ""}});
        Error error = rest.ReactToMessage("1", "2", c.emoji, c.add);
        EXPECT_FALSE(error) << error.Text();
        auto requests = server.Requests();
        ASSERT_EQ(requests.size(), before + 2);
        for (std::size_t i = before; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].Method, c.method);
            EXPECT_EQ(requests[i].Target, c.path);
            EXPECT_EQ(requests[i].Header("Authorization"), kAuthorization);
        }
    }
    server.Script({{400, "Bad Request", {}, R"({"message":"Unknown Emoji","code":10014})"}});
    EXPECT_THAT(rest.ReactToMessage("1", "2", "x", true).Text(), HasSubstr("Unknown Emoji"));
}

} // namespace
} // namespace velmora::platform
