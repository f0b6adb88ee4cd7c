#include "platform/discord/gateway/gateway_payload.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::platform {
namespace {

namespace json = boost::json;

Result<DiscordMessageRecord> decodeMessage(std::string_view payload) {
    auto envelope = DecodeGatewayEnvelope(payload);
    if (!envelope) {
        return envelope.error();
    }
    return DecodeMessageCreate(envelope->Data);
}

TEST(DecodeGatewayEnvelope, ReadsOpSequenceTypeAndData) {
    const auto envelope =
        DecodeGatewayEnvelope(R"({"t":"MESSAGE_CREATE","s":42,"op":0,"d":{"content":"x"}})");
    ASSERT_TRUE(envelope) << envelope.error().Text();
    EXPECT_EQ(envelope->Op, 0);
    EXPECT_EQ(envelope->Sequence, 42);
    EXPECT_EQ(envelope->Type, "MESSAGE_CREATE");
    EXPECT_EQ(envelope->Data.at("content").as_string(), "x");
}

// A null sequence becomes an empty optional, not 0, so it cannot be mistaken for a real number. A
// null type becomes an empty string, and null data stays a JSON null.
TEST(DecodeGatewayEnvelope, NullSequenceAndTypeAreAbsent) {
    const auto envelope = DecodeGatewayEnvelope(R"({"op":11,"s":null,"t":null,"d":null})");
    ASSERT_TRUE(envelope) << envelope.error().Text();
    EXPECT_EQ(envelope->Op, 11);
    EXPECT_FALSE(envelope->Sequence);
    EXPECT_EQ(envelope->Type, "");
    EXPECT_TRUE(envelope->Data.is_null());
}

// Only op is required, and it must be a non-negative integer: "0", 1.5 and -1 are all refused.
// Sequence and type may be null, as above, but a value of another type fails the envelope.
TEST(DecodeGatewayEnvelope, RejectsMalformedPayloads) {
    const char* const cases[] = {
        "",
        "{not json",
        R"({"op":0,"d":{})", // truncated
        R"([{"op":0}])",     // not an object
        R"({"d":{}})",       // no op
        R"({"op":"0"})",     // op of the wrong type
        R"({"op":1.5})",     // op not an integer
        R"({"op":-1})",
        R"({"op":0,"s":"7"})", // s of the wrong type
        R"({"op":0,"t":5})",   // t of the wrong type
    };
    for (const char* payload : cases) {
        EXPECT_FALSE(DecodeGatewayEnvelope(payload)) << payload;
    }
}

// Covers the full path from text to fields, including JSON escapes and non-ASCII text, which must
// arrive unescaped and unchanged. The unused members, such as proxy_url and global_name, must not
// get in the way.
TEST(DecodeMessageCreate, ReadsEveryField) {
    const auto message = decodeMessage(R"({"op":0,"s":3,"t":"MESSAGE_CREATE","d":{
        "id":"1","channel_id":"123456789012345678","content":"привет \"there\"\n",
        "author":{"id":"9","username":"alice","global_name":"Alice A","bot":false},
        "member":{"nick":"ally"},
        "attachments":[
            {"id":"a","url":"https://cdn.example/1.png","proxy_url":"https://media.example/1.png"},
            {"id":"b","url":""},
            {"id":"c"},
            {"id":"d","url":"https://cdn.example/2.txt"}]}})");
    ASSERT_TRUE(message) << message.error().Text();
    EXPECT_EQ(message->ChannelID, "123456789012345678");
    EXPECT_EQ(message->Content, "привет \"there\"\n");
    EXPECT_EQ(message->AuthorUsername, "alice");
    EXPECT_FALSE(message->AuthorBot);
    // Empty and missing urls are kept in place; the listener skips them.
    EXPECT_EQ(message->AttachmentUrls, (std::vector<std::string>{"https://cdn.example/1.png", "",
                                                                 "", "https://cdn.example/2.txt"}));
}

// Absent and null members are treated alike and give the defaults: false, an empty string or an
// empty list. Even an empty object decodes, so callers cannot take success to mean that a field
// was present.
TEST(DecodeMessageCreate, BotFlagAndMissingFields) {
    struct Case {
        const char* name;
        const char* data;
        bool bot;
        std::string username;
        std::string content;
        std::size_t attachments;
    };
    const Case cases[] = {
        {"bot author", R"({"author":{"username":"relay","bot":true},"content":"[TG] x"})", true,
         "relay", "[TG] x", 0},
        {"bot flag absent", R"({"author":{"username":"bob"}})", false, "bob", "", 0},
        {"bot flag null", R"({"author":{"username":"bob","bot":null}})", false, "bob", "", 0},
        {"no author", R"({"content":"hi"})", false, "", "hi", 0},
        {"null author and attachments", R"({"author":null,"attachments":null})", false, "", "", 0},
        {"empty object", "{}", false, "", "", 0},
        {"empty attachments", R"({"attachments":[]})", false, "", "", 0},
    };
    for (const Case& c : cases) {
        const auto message = DecodeMessageCreate(json::parse(c.data));
        ASSERT_TRUE(message) << c.name << ": " << message.error().Text();
        EXPECT_EQ(message->AuthorBot, c.bot) << c.name;
        EXPECT_EQ(message->AuthorUsername, c.username) << c.name;
        EXPECT_EQ(message->Content, c.content) << c.name;
        EXPECT_EQ(message->AttachmentUrls.size(), c.attachments) << c.name;
        // None of these payloads has a channel_id, and the decoder accepts that with an empty id
        // instead of an error.
        EXPECT_EQ(message->ChannelID, "") << c.name;
    }
}

TEST(DecodeMessageCreate, WebhookIdTellsAWebhooksPost) {
    struct Case {
        const char* data;
        const char* webhook;
    };
    // An id of the wrong type counts as absent here: the number 15 gives an empty WebhookID,
    // whereas a numeric channel_id fails the whole message.
    const Case cases[] = {
        {R"({"webhook_id":"1500000000000000001","author":{"username":"Alice alice"}})",
         "1500000000000000001"},
        {R"({"author":{"username":"carol"}})", ""},
        // Only used to drop the bridge's own posts: an odd one is no webhook of ours.
        {R"({"webhook_id":15,"author":{"username":"carol"}})", ""},
        {R"({"webhook_id":null})", ""},
    };
    for (const Case& c : cases) {
        const auto message = DecodeMessageCreate(json::parse(c.data));
        ASSERT_TRUE(message) << c.data << ": " << message.error().Text();
        EXPECT_EQ(message->WebhookID, c.webhook) << c.data;
    }
}

// The strict side of the message decoder: data that is no object, or a wrong type in content,
// channel_id or the author, gives an error. A numeric id is not converted to text.
TEST(DecodeMessageCreate, RejectsFieldsOfTheWrongType) {
    const char* const cases[] = {
        "null",
        "[]",
        R"({"content":5})",
        R"({"channel_id":123})",
        R"({"author":"alice"})",
        R"({"author":{"username":7}})",
        R"({"author":{"bot":"true"}})",
    };
    for (const char* data : cases) {
        EXPECT_FALSE(DecodeMessageCreate(json::parse(data))) << data;
    }
}

// Broken attachments never fail the message. An element that is no object, or whose url has the
// wrong type, disappears from the list, unlike a missing url, which leaves an empty string in its
// place. A container that is no array gives an empty list.
TEST(DecodeMessageCreate, BadAttachmentsAreLeftOutAlone) {
    struct Case {
        const char* name;
        const char* data;
        std::vector<std::string> urls;
    };
    const Case cases[] = {
        {"attachments not an array", R"({"content":"hi","attachments":{"url":"x"}})", {}},
        {"attachments a string", R"({"content":"hi","attachments":"https://x"})", {}},
        {"an element not an object",
         R"({"content":"hi","attachments":["https://x",
            {"url":"https://a"}]})",
         {"https://a"}},
        {"url a number among good ones",
         R"({"content":"hi","attachments":[{"url":"https://a"},
            {"url":1},{"url":"https://b"}]})",
         {"https://a", "https://b"}},
        {"url an object", R"({"content":"hi","attachments":[{"url":{"href":"x"}}]})", {}},
        {"null element",
         R"({"content":"hi","attachments":[null,{"url":"https://a"}]})",
         {"https://a"}},
    };
    for (const Case& c : cases) {
        const auto message = DecodeMessageCreate(json::parse(c.data));
        ASSERT_TRUE(message) << c.name << ": " << message.error().Text();
        EXPECT_EQ(message->Content, "hi") << c.name;
        EXPECT_EQ(message->AttachmentUrls, c.urls) << c.name;
    }
}

// Mentions only name markup: a bad one costs itself, never the message.
TEST(DecodeMessageCreate, MentionsInOrderAndBadOnesLeftOut) {
    // A string id is the one thing a mention needs. Of the eight elements, the numeric id, the
    // missing id, the bare string and the null are left out, which leaves "1", "2", "3" and "6" in
    // their original order.
    const auto message = DecodeMessageCreate(json::parse(R"({"content":"hi","mentions":[
        {"id":"1","username":"alice","global_name":"Alice A","member":{"nick":"ally"}},
        {"id":"2","username":"bob","global_name":null,"member":{"nick":null}},
        {"id":"3","username":"carol"},
        {"id":4,"username":"numeric id"},
        {"username":"no id"},
        "5", null,
        {"id":"6","username":7,"global_name":["x"],"member":"m"}]})"));
    ASSERT_TRUE(message) << message.error().Text();
    EXPECT_EQ(message->Content, "hi");
    // ASSERT and not EXPECT, because the indexing below would run past the end of a shorter list.
    ASSERT_EQ(message->Mentions.size(), 4u);
    const auto& m = message->Mentions;
    EXPECT_EQ((std::vector<std::string>{m[0].ID, m[0].Username, m[0].GlobalName, m[0].Nick}),
              (std::vector<std::string>{"1", "alice", "Alice A", "ally"}));
    EXPECT_EQ((std::vector<std::string>{m[1].ID, m[1].Username, m[1].GlobalName, m[1].Nick}),
              (std::vector<std::string>{"2", "bob", "", ""}));
    EXPECT_EQ(m[2].ID, "3");
    EXPECT_EQ(m[2].Username, "carol");
    // With a valid id, the wrong types in the other members merely empty those fields, so "6" is
    // kept without any names.
    EXPECT_EQ((std::vector<std::string>{m[3].ID, m[3].Username, m[3].GlobalName, m[3].Nick}),
              (std::vector<std::string>{"6", "", "", ""}));

    // A mentions member that is no array, even a single well-formed object, counts as no mentions,
    // and the message still decodes.
    for (const char* data :
         {R"({"content":"hi","mentions":{"id":"1"}})", R"({"content":"hi","mentions":"1"})",
          R"({"content":"hi","mentions":null})"}) {
        const auto odd = DecodeMessageCreate(json::parse(data));
        ASSERT_TRUE(odd) << data;
        EXPECT_TRUE(odd->Mentions.empty()) << data;
    }
}

TEST(DecodeHello, ReadsIntervalsBetweenASecondAndTenMinutes) {
    // Both ends of the range are accepted, 1,000 ms and 600,000 ms. A fraction is cut off, not
    // rounded: 41250.7 gives 41250.
    const std::pair<const char*, long> good[] = {
        {R"({"heartbeat_interval":41250})", 41250},
        {R"({"heartbeat_interval":1000})", 1000},
        {R"({"heartbeat_interval":600000})", 600000},
        {R"({"heartbeat_interval":41250.7})", 41250},
    };
    for (const auto& [text, ms] : good) {
        const auto interval = DecodeHello(json::parse(text));
        ASSERT_TRUE(interval) << text << ": " << interval.error().Text();
        EXPECT_EQ(*interval, std::chrono::milliseconds{ms}) << text;
    }
    // 999 and 600001 lie just outside the range. 1e300 is a valid JSON number far beyond any
    // integer type, so it has to be refused as a floating-point value before it is converted.
    for (const char* bad :
         {"null", "{}", R"({"heartbeat_interval":"41250"})", R"({"heartbeat_interval":0})",
          R"({"heartbeat_interval":-5})", R"({"heartbeat_interval":999})",
          R"({"heartbeat_interval":600001})", R"({"heartbeat_interval":1e300})"}) {
        const auto interval = DecodeHello(json::parse(bad));
        EXPECT_FALSE(interval) << bad;
    }
    // The error must name the interval it refused, so that a log line shows what the server sent.
    EXPECT_NE(DecodeHello(json::parse(R"({"heartbeat_interval":5})")).error().Text().find("5 ms"),
              std::string::npos);
}

TEST(DecodeReady, ReadsSessionAndResumeUrl) {
    const auto ready = DecodeReady(json::parse(
        R"({"v":9,"session_id":"abc","resume_gateway_url":"wss://resume.example","user":{}})"));
    ASSERT_TRUE(ready) << ready.error().Text();
    EXPECT_EQ(ready->SessionID, "abc");
    EXPECT_EQ(ready->ResumeGatewayUrl, "wss://resume.example");

    // A session without a resume URL is still valid: the field is left empty and no error is
    // returned, so whoever reconnects has to handle an empty URL.
    const auto noResumeUrl = DecodeReady(json::parse(R"({"session_id":"abc"})"));
    ASSERT_TRUE(noResumeUrl);
    EXPECT_EQ(noResumeUrl->ResumeGatewayUrl, "");

    // The session id, in contrast, must be a non-empty string, since a resume command has to name
    // the session.
    for (const char* bad : {"null", "{}", R"({"session_id":""})", R"({"session_id":1})"}) {
        EXPECT_FALSE(DecodeReady(json::parse(bad))) << bad;
    }
}

// This decoder returns a plain answer and has no error case: anything but a JSON true, including
// null and the number 1, means that the session cannot be resumed.
TEST(DecodeInvalidSession, OnlyTrueIsResumable) {
    EXPECT_TRUE(DecodeInvalidSession(json::parse("true")));
    EXPECT_FALSE(DecodeInvalidSession(json::parse("false")));
    EXPECT_FALSE(DecodeInvalidSession(json::parse("null")));
    EXPECT_FALSE(DecodeInvalidSession(json::parse("1")));
}

// Compares whole strings, so the order of the members counts as well as their values; moving a
// field in an encoder breaks these cases even though the JSON would mean the same.
TEST(EncodeGatewayCommands, MatchTheWireFormat) {
    struct Case {
        const char* name;
        std::string encoded;
        const char* expected;
    };
    // The braces give token, intents and large threshold, while the encoded text puts intents
    // last. The second case shows that quotes and backslashes in a token are escaped. The resume
    // sequence, 1234567890123, does not fit in 32 bits, and a heartbeat without a sequence sends
    // null, not 0.
    const Case cases[] = {
        {"identify", EncodeIdentify({"Bot abc.def", 3243773, 250}),
         R"({"op":2,"d":{"token":"Bot abc.def","compress":true,"large_threshold":250,)"
         R"("properties":{"os":"linux","browser":"velmora","device":"velmora"},)"
         R"("intents":3243773}})"},
        {"identify escapes the token", EncodeIdentify({"Bot \"q\"\\", 1, 50}),
         R"({"op":2,"d":{"token":"Bot \"q\"\\","compress":true,"large_threshold":50,)"
         R"("properties":{"os":"linux","browser":"velmora","device":"velmora"},"intents":1}})"},
        {"resume", EncodeResume("Bot t", "sess-1", 1234567890123),
         R"({"op":6,"d":{"token":"Bot t","session_id":"sess-1","seq":1234567890123}})"},
        {"heartbeat before any dispatch", EncodeHeartbeat(std::nullopt), R"({"op":1,"d":null})"},
        {"heartbeat with sequence", EncodeHeartbeat(251), R"({"op":1,"d":251})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.encoded, c.expected) << c.name;
    }
}

} // namespace
} // namespace velmora::platform
