/*
 * Checks what the message decoders make of Discord payloads: which references count as replies on
 * creation, and what updates and deletions carry. Each literal is parsed to a JSON value first,
 * because the decoders take a value and not text. A result is tested for success before its fields
 * are read, since a failed one holds an error instead.
 */
#include "platform/discord/gateway/gateway_payload.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::platform {
namespace {

namespace json = boost::json;

TEST(DecodeMessageCreate, TellsARepliesOriginalFromOtherReferences) {
    struct Case {
        const char* name;
        const char* data;
        const char* replyTo;
        const char* author;
        const char* content;
    };
    // Only type 19 yields a reply: types 0 and 6 carry the same message_id "7" and still give an
    // empty id. A deleted original keeps its id and loses just author and text. A numeric
    // message_id empties the reply fields without failing the decode.
    const Case cases[] = {
        {"a reply", R"({"type":19,"content":"yes","message_reference":{"message_id":"7"},
            "referenced_message":{"content":"ok?","author":{"username":"bob"}}})",
         "7", "bob", "ok?"},
        {"a reply to a deleted message", R"({"type":19,"message_reference":{"message_id":"7"},
            "referenced_message":null})",
         "7", "", ""},
        {"a forward is no reply", R"({"type":0,"message_reference":{"type":1,"message_id":"7"}})",
         "", "", ""},
        {"a pin notice is no reply", R"({"type":6,"message_reference":{"message_id":"7"}})", "", "",
         ""},
        {"a malformed reference", R"({"type":19,"message_reference":{"message_id":7}})", "", "",
         ""},
        {"no reference", R"({"type":0,"content":"plain"})", "", "", ""},
    };
    for (const Case& c : cases) {
        auto message = DecodeMessageCreate(json::parse(c.data));
        ASSERT_TRUE(message) << c.name << ": " << message.error().Text();
        EXPECT_EQ(message->ReplyToID, c.replyTo) << c.name;
        EXPECT_EQ(message->ReplyToAuthor, c.author) << c.name;
        EXPECT_EQ(message->ReplyToContent, c.content) << c.name;
    }
}

TEST(DecodeMessageChanges, UpdatesAndDeletions) {
    auto update = DecodeMessageUpdate(json::parse(
        R"({"id":"5","channel_id":"9","content":"new","author":{"username":"carol"}})"));
    ASSERT_TRUE(update) << update.error().Text();
    EXPECT_EQ(update->Event, DiscordMessageEvent::Update);
    EXPECT_TRUE(update->HasContent);
    EXPECT_EQ(update->Content, "new");

    // A partial update (an embed unfurled) leaves the content out.
    auto partial = DecodeMessageUpdate(json::parse(R"({"id":"5","channel_id":"9","embeds":[]})"));
    ASSERT_TRUE(partial) << partial.error().Text();
    EXPECT_FALSE(partial->HasContent);
    // A number as content, here without a channel_id either, fails the decode, whereas the absent
    // content above does not.
    EXPECT_FALSE(DecodeMessageUpdate(json::parse(R"({"id":"5","content":3})")));

    auto one = DecodeMessageDelete(json::parse(R"({"id":"5","channel_id":"9"})"), false);
    ASSERT_TRUE(one) << one.error().Text();
    EXPECT_EQ(one->Event, DiscordMessageEvent::Delete);
    EXPECT_EQ(one->ID, "5");
    EXPECT_EQ(one->ChannelID, "9");

    // The flag selects the form: true reads the "ids" array, false the single "id". The numeric 7
    // is skipped and the two string ids stay in order.
    auto bulk = DecodeMessageDelete(json::parse(R"({"ids":["5","6",7],"channel_id":"9"})"), true);
    ASSERT_TRUE(bulk) << bulk.error().Text();
    EXPECT_EQ(bulk->DeletedIDs, (std::vector<std::string>{"5", "6"}));
    EXPECT_FALSE(DecodeMessageDelete(json::parse("[]"), true));
}

} // namespace
} // namespace velmora::platform
