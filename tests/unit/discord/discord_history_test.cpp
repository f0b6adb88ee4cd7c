#include "platform/discord/discord_history.h"

#include "platform/discord/discord_limits.h"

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

std::vector<std::uint64_t> ids(const DiscordHistoryPage& page) {
    std::vector<std::uint64_t> out;
    for (const auto& m : page.Messages)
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
    Result<DiscordHistoryPage> read(DiscordHistoryQuery query) {
        failure = {};
        return ReadDiscordHistoryPage(rest, "42", query, failure);
    }

    LoopbackHttpServer server;
    DiscordRest rest{*HttpClient::Create(), [this] {
                         DiscordRestSettings s;
                         s.ApiBase = server.BaseUrl() + "/api";
                         s.Authorization = kAuthorization;
                         s.Timeout = 10s;
                         return s;
                     }()};
    AttemptFailure failure;
};

using Side = DiscordHistoryQuery::Side;

TEST_F(DiscordHistoryTest, OnePageOldestFirstWithTheBotsHeadersForEachAnchor) {
    struct Case {
        const char* name;
        DiscordHistoryQuery query;
        const char* target;
    };
    const Case cases[] = {
        {"after", {Side::After, 1000, 100}, "/api/v9/channels/42/messages?after=1000&limit=100"},
        {"before", {Side::Before, 1101, 100}, "/api/v9/channels/42/messages?before=1101&limit=100"},
        {"newest", {Side::Newest, 0, 1}, "/api/v9/channels/42/messages?limit=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.Script({c.query.Limit == 1 ? page(1100, 1100) : page(1001, 1100)});
        auto got = read(c.query);
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_EQ(ids(*got).back(), 1100u);
        EXPECT_EQ(got->NewestID, 1100u);
        EXPECT_EQ(got->Elements, c.query.Limit);
        const auto requests = server.Requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().Method, "GET");
        EXPECT_EQ(requests.back().Target, c.target);
        EXPECT_EQ(requests.back().Header("Authorization"), kAuthorization);
        EXPECT_EQ(requests.back().Header("User-Agent").rfind("DiscordBot (", 0), 0u);
    }
    server.Script({page(1001, 1100)});
    auto got = read({Side::After, 1000, 100});
    ASSERT_TRUE(got);
    EXPECT_EQ(ids(*got), range(1001, 1100));
    const DiscordMessageRecord& first = got->Messages[0].Message;
    EXPECT_EQ(first.ChannelID, "42");
    EXPECT_EQ(first.Content, "m1001");
    EXPECT_EQ(first.AuthorUsername, "ann");
    EXPECT_FALSE(first.AuthorBot);
    EXPECT_EQ(first.AttachmentUrls, std::vector<std::string>{"https://cdn.example/1001.png"});
}

TEST_F(DiscordHistoryTest, NothingOnTheWrongSideOfTheAnchorIsTakenWhateverTheServerSends) {
    // A server that ignores the anchor: the bound and beyond come back, unsorted, and a recent
    // id past 2^62 and the one with more digits sort as numbers, not as text.
    const std::uint64_t recent = SnowflakeAt(std::chrono::system_clock::now());
    std::string body = "[" + message(999) + "," + message(1002) + "," + message(recent) + "," +
                       message(1000) + "," + message(10'000) + "]";
    server.Script({{200, "OK", {}, body}, {200, "OK", {}, body}});
    auto after = read({Side::After, 1000, 100});
    ASSERT_TRUE(after) << after.error().Text();
    EXPECT_EQ(ids(*after), (std::vector<std::uint64_t>{1002, 10'000, recent}));
    auto before = read({Side::Before, 1002, 100});
    ASSERT_TRUE(before) << before.error().Text();
    EXPECT_EQ(ids(*before), (std::vector<std::uint64_t>{999, 1000}));
    EXPECT_EQ(before->OldestID, 999u);
    EXPECT_EQ(before->NewestID, recent);
}

TEST_F(DiscordHistoryTest, FailuresComeBackAsValuesForTheCallersBudget) {
    struct Case {
        const char* name;
        ScriptedResponse answer;
        std::string text;
        AttemptFailure::Kind kind;
        std::int64_t code;
        std::optional<std::chrono::steady_clock::duration> retryAfter;
    };
    std::string tooMany = "[";
    for (int i = 0; i < 101; ++i)
        tooMany += (i ? ",{}" : "{}");
    const Case cases[] = {
        {"429",
         {429, "Too Many Requests", {}, R"({"retry_after": 2.5, "global": false})"},
         R"(HTTP 429 Too Many Requests, {"retry_after": 2.5, "global": false})",
         AttemptFailure::RateLimited,
         429,
         2500ms},
        {"503",
         {503, "Service Unavailable", {}, "upstream"},
         "HTTP 503 Service Unavailable, upstream",
         AttemptFailure::Status,
         503,
         std::nullopt},
        {"403",
         {403, "Forbidden", {}, R"({"message": "Missing Access", "code": 50001})"},
         R"(HTTP 403 Forbidden, {"message": "Missing Access", "code": 50001})",
         AttemptFailure::Status,
         403,
         std::nullopt},
        {"not an array",
         {200, "OK", {}, R"({"message": "not a list"})"},
         "the page of channel 42 asked for at most 100 messages is refused: not a JSON array",
         AttemptFailure::Status,
         0,
         std::nullopt},
        {"more than asked for",
         {200, "OK", {}, tooMany + "]"},
         "the page of channel 42 asked for at most 100 messages is refused: more than 100 "
         "elements",
         AttemptFailure::Status,
         0,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer fresh;
        fresh.Script({c.answer});
        DiscordRestSettings s = rest.Settings();
        s.ApiBase = fresh.BaseUrl() + "/api";
        DiscordRest other(*HttpClient::Create(), s);
        AttemptFailure got;
        auto page = ReadDiscordHistoryPage(other, "42", {Side::After, 1000, 100}, got);
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error().Text(), c.text);
        EXPECT_EQ(got.What, c.kind);
        EXPECT_EQ(got.Code, c.code);
        EXPECT_EQ(got.RetryAfter, c.retryAfter);
        EXPECT_EQ(fresh.Requests().size(), 1u); // not repeated here
    }
}

TEST_F(DiscordHistoryTest, ARouteHeldAfterA429IsNotWaitedFor) {
    server.Script({{429, "Too Many Requests", {}, R"({"retry_after": 100000, "global": false})"}});
    ASSERT_FALSE(read({Side::After, 1000, 100}));
    auto again = read({Side::After, 1000, 100});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text().rfind("rate limited on GET /channels/42/messages", 0), 0u)
        << again.error().Text();
    EXPECT_EQ(failure.What, AttemptFailure::RateLimited);
    ASSERT_TRUE(failure.RetryAfter);
    EXPECT_GT(*failure.RetryAfter, 3600s); // what is left of the hold
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(DecodeDiscordHistoryPage, SkipsWhatCannotBeTakenAndCutsLongContents) {
    const auto now = std::chrono::system_clock::now();
    const std::string longText(5000, 'x');
    std::string body = "[" + message(1003) + R"(,{"id":"1002","content":7},{"content":"no id"},)" +
                       R"({"id":"18446744073709551615","channel_id":"42","content":"far",)" +
                       R"("author":{"id":"7","username":"ann"}},)" +
                       R"({"id":"1004","channel_id":"42","content":")" + longText +
                       R"(","edited_timestamp":"2027-01-03T10:00:00+00:00",)" +
                       R"("author":{"id":"7","username":"ann","bot":true}},)" + message(1001) + "]";
    auto page = DecodeDiscordHistoryPage(body, "42", {Side::After, 1000, 100}, now);
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_EQ(ids(*page), (std::vector<std::uint64_t>{1001, 1003, 1004}));
    EXPECT_EQ(page->Elements, 6u);
    EXPECT_EQ(page->NewestID, 1004u); // the far-future id is no bound
    EXPECT_EQ(page->Unreadable, std::vector<std::uint64_t>{1002});
    EXPECT_FALSE(page->EveryID);
    EXPECT_EQ(page->Messages[2].Message.Content, std::string(kMaxMessageCharacters, 'x'));
    EXPECT_TRUE(page->Messages[2].Edited);
    EXPECT_FALSE(page->Messages[0].Edited);
    // Bots are the caller's to filter, as for the gateway's messages.
    EXPECT_TRUE(page->Messages[2].Message.AuthorBot);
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
