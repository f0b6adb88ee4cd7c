#include "platform/discord/discord_history.h"

#include "tests/unit/support/loopback_http_server.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackHttpServer;
using testsupport::ScriptedResponse;

constexpr const char* kAuthorization = "Bot history-test-token";

std::string message(std::uint64_t id, bool bot = false) {
    return fmt::format(R"({{"id":"{}","channel_id":"42","content":"m{}",)"
                       R"("author":{{"id":"7","username":"ann","bot":{}}},)"
                       R"("attachments":[{{"url":"https://cdn.example/{}.png"}}]}})",
                       id, id, bot ? "true" : "false", id);
}

// Discord's order within a page: newest first.
ScriptedResponse page(std::uint64_t oldest, std::uint64_t newest) {
    std::string body = "[";
    for (std::uint64_t id = newest; id >= oldest; --id)
        body += (body.size() > 1 ? "," : "") + message(id);
    return {200, "OK", {{"Content-Type", "application/json"}}, body + "]"};
}

std::vector<std::uint64_t> ids(const DiscordHistory& history) {
    std::vector<std::uint64_t> out;
    for (const auto& m : history.Messages)
        out.push_back(m.ID);
    return out;
}

std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t id = first; id <= last; ++id)
        out.push_back(id);
    return out;
}

class DiscordHistoryTest : public ::testing::Test {
protected:
    DiscordHistory read(std::uint64_t after, std::size_t limit) {
        return ReadDiscordHistory(**http, settings, "42", after, limit);
    }

    LoopbackHttpServer server;
    Result<std::shared_ptr<HttpClient>> http = HttpClient::Create();
    DiscordRestSettings settings = [this] {
        DiscordRestSettings s;
        s.ApiBase = server.BaseUrl() + "/api";
        s.Authorization = kAuthorization;
        s.Timeout = 10s;
        return s;
    }();
};

TEST_F(DiscordHistoryTest, PagesOldestFirstFromTheBoundWithTheBotsHeaders) {
    server.Script({page(1001, 1100), page(1101, 1130)});
    DiscordHistory history = read(1000, 500);
    ASSERT_FALSE(history.Failure) << history.Failure.Text();
    EXPECT_EQ(ids(history), range(1001, 1130));
    EXPECT_FALSE(history.MoreWaiting);

    const DiscordMessageCreate& first = history.Messages[0].Message;
    EXPECT_EQ(first.ChannelID, "42");
    EXPECT_EQ(first.Content, "m1001");
    EXPECT_EQ(first.AuthorUsername, "ann");
    EXPECT_FALSE(first.AuthorBot);
    EXPECT_EQ(first.AttachmentUrls, std::vector<std::string>{"https://cdn.example/1001.png"});

    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Method, "GET");
    EXPECT_EQ(requests[0].Target, "/api/v9/channels/42/messages?after=1000&limit=100");
    EXPECT_EQ(requests[1].Target, "/api/v9/channels/42/messages?after=1100&limit=100");
    EXPECT_EQ(requests[0].Header("Authorization"), kAuthorization);
    EXPECT_EQ(requests[0].Header("User-Agent").rfind("DiscordBot (", 0), 0u);
}

TEST_F(DiscordHistoryTest, TheLimitCapsTheTotalAndSaysMoreMayWait) {
    struct Case {
        std::size_t limit;
        std::size_t pagesRead;
        std::vector<std::uint64_t> expected;
    };
    const Case cases[] = {
        {150, 2, range(1001, 1150)},
        {200, 2, range(1001, 1200)}, // exactly two full pages: a third may wait
        {5, 1, range(1001, 1005)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        LoopbackHttpServer fresh;
        fresh.Script({page(1001, 1100), page(1101, 1200), page(1201, 1300)});
        settings.ApiBase = fresh.BaseUrl() + "/api";
        DiscordHistory history = read(1000, c.limit);
        ASSERT_FALSE(history.Failure) << history.Failure.Text();
        EXPECT_EQ(ids(history), c.expected);
        EXPECT_TRUE(history.MoreWaiting);
        EXPECT_EQ(fresh.Requests().size(), c.pagesRead);
    }
}

TEST_F(DiscordHistoryTest, NothingAtOrBelowTheBoundIsTakenWhateverTheServerSends) {
    // A server that ignores after=: the bound and older come back, unsorted, and the id past
    // 2^63 and the one with more digits sort as numbers, not as text.
    std::string body = "[" + message(999) + "," + message(1002) + "," +
                       message(9'300'000'000'000'000'000ull) + "," + message(1000) + "," +
                       message(10'000) + "]";
    server.Script({{200, "OK", {}, body}});
    DiscordHistory history = read(1000, 500);
    ASSERT_FALSE(history.Failure) << history.Failure.Text();
    EXPECT_EQ(ids(history),
              (std::vector<std::uint64_t>{1002, 10'000, 9'300'000'000'000'000'000ull}));
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(DiscordHistoryTest, FailuresComeBackAsValuesWithWhatWasReadBefore) {
    struct Case {
        ScriptedResponse failure;
        std::string text;
        std::optional<std::chrono::steady_clock::duration> retryAfter;
        bool transient;
    };
    const Case cases[] = {
        {{429, "Too Many Requests", {}, R"({"retry_after": 2.5, "global": false})"},
         R"(HTTP 429 Too Many Requests, {"retry_after": 2.5, "global": false})",
         2500ms,
         true},
        {{503, "Service Unavailable", {}, "upstream"},
         "HTTP 503 Service Unavailable, upstream",
         std::nullopt,
         true},
        {{403, "Forbidden", {}, R"({"message": "Missing Access", "code": 50001})"},
         R"(HTTP 403 Forbidden, {"message": "Missing Access", "code": 50001})",
         std::nullopt,
         false},
        {{200, "OK", {}, R"({"message": "not a list"})"},
         "the messages of channel 42 are not a JSON array",
         std::nullopt,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LoopbackHttpServer fresh;
        fresh.Script({page(1001, 1100), c.failure});
        settings.ApiBase = fresh.BaseUrl() + "/api";
        DiscordHistory history = read(1000, 500);
        ASSERT_TRUE(history.Failure);
        EXPECT_EQ(history.Failure.Text().rfind(c.text, 0), 0u) << history.Failure.Text();
        EXPECT_EQ(history.RetryAfter, c.retryAfter);
        EXPECT_EQ(history.Transient, c.transient);
        EXPECT_EQ(ids(history), range(1001, 1100));
        EXPECT_EQ(fresh.Requests().size(), 2u); // not repeated here
    }
}

TEST_F(DiscordHistoryTest, AMessageTheDecodingRefusesCostsOnlyItself) {
    std::string body = "[" + message(1003) + R"(,{"id":"1002","content":7},{"content":"no id"},)" +
                       message(1001) + "]";
    server.Script({{200, "OK", {}, body}});
    DiscordHistory history = read(1000, 500);
    ASSERT_FALSE(history.Failure) << history.Failure.Text();
    EXPECT_EQ(ids(history), (std::vector<std::uint64_t>{1001, 1003}));
    // Bots are the caller's to filter, as for the gateway's messages.
    server.Script({{200, "OK", {}, "[" + message(1004, true) + "]"}});
    history = read(1003, 500);
    ASSERT_EQ(history.Messages.size(), 1u);
    EXPECT_TRUE(history.Messages[0].Message.AuthorBot);
}

TEST(ParseSnowflake, DigitsUpTo64Bits) {
    EXPECT_EQ(ParseSnowflake("0"), std::optional<std::uint64_t>(0));
    EXPECT_EQ(ParseSnowflake("1234567890123456789"),
              std::optional<std::uint64_t>(1234567890123456789ull));
    EXPECT_EQ(ParseSnowflake("18446744073709551615"),
              std::optional<std::uint64_t>(18446744073709551615ull));
    for (const char* bad : {"", "18446744073709551616", "-1", "+1", " 1", "1a", "0x10"})
        EXPECT_EQ(ParseSnowflake(bad), std::nullopt) << bad;
}

} // namespace
} // namespace velmora::platform
