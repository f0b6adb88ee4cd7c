#include "platform/discord/gateway/gateway_payload.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora::platform {
namespace {

namespace json = boost::json;

struct Case {
    const char* name;
    const char* data;
    std::optional<DiscordReaction> expected; // none: the event fails
};

const Case kCases[] = {
    {"a Unicode emoji",
     R"({"user_id":"5","channel_id":"1","message_id":"2","guild_id":"9",)"
     R"("emoji":{"id":null,"name":"👍"},"burst":false,"type":0})",
     DiscordReaction{"5", "", "👍"}},
    {"a custom emoji",
     R"({"user_id":"5","channel_id":"1","message_id":"2","emoji":{"id":"77","name":"parrot"}})",
     DiscordReaction{"5", "77", "parrot"}},
    {"a custom emoji whose name is gone",
     R"({"user_id":"5","channel_id":"1","message_id":"2","emoji":{"id":"77","name":null}})",
     DiscordReaction{"5", "77", ""}},
    {"no emoji at all", R"({"user_id":"5","channel_id":"1","message_id":"2"})",
     DiscordReaction{"5", "", ""}},
    {"an emoji that is no object",
     R"({"user_id":"5","channel_id":"1","message_id":"2","emoji":"👍"})", std::nullopt},
    {"a user id that is a number",
     R"({"user_id":5,"channel_id":"1","message_id":"2","emoji":{"name":"👍"}})", std::nullopt},
    {"an emoji name that is a number",
     R"({"user_id":"5","channel_id":"1","message_id":"2","emoji":{"name":1}})", std::nullopt},
    {"no object", "[]", std::nullopt},
};

TEST(DecodeReaction, ReadsWhoReactedWithWhatOnWhich) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        for (bool added : {true, false}) {
            auto event = DecodeReaction(json::parse(c.data),
                                        added ? "MESSAGE_REACTION_ADD" : "MESSAGE_REACTION_REMOVE");
            ASSERT_EQ(event.has_value(), c.expected.has_value());
            if (!event)
                continue;
            EXPECT_EQ(event->Event, added ? DiscordMessageEvent::ReactionAdd
                                          : DiscordMessageEvent::ReactionRemove);
            EXPECT_EQ(event->ChannelID, "1");
            EXPECT_EQ(event->ID, "2");
            EXPECT_EQ(event->Reaction, c.expected);
        }
    }
}

TEST(DecodeReaction, RemovalsOfEveryonesNameNoUser) {
    auto emoji = DecodeReaction(
        json::parse(R"({"channel_id":"1","message_id":"2","emoji":{"id":null,"name":"👍"}})"),
        "MESSAGE_REACTION_REMOVE_EMOJI");
    ASSERT_TRUE(emoji);
    EXPECT_EQ(emoji->Event, DiscordMessageEvent::ReactionRemove);
    EXPECT_EQ(emoji->Reaction, (DiscordReaction{"", "", "👍", true}));
    auto all = DecodeReaction(json::parse(R"({"channel_id":"1","message_id":"2","user_id":"5"})"),
                              "MESSAGE_REACTION_REMOVE_ALL");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->Reaction, (DiscordReaction{"", "", "", true}));
    EXPECT_FALSE(IsReactionEvent("MESSAGE_REACTION_REMOVE_SOME"));
}

TEST(DecodeReady, NamesTheBotsOwnUser) {
    auto ready = DecodeReady(json::parse(R"({"session_id":"s","user":{"id":"12","bot":true}})"));
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->UserID, "12");
    EXPECT_FALSE(DecodeReady(json::parse(R"({"session_id":"s","user":{"id":12}})")));
}

} // namespace
} // namespace velmora::platform
