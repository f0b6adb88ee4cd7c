#include "platform/discord/discord_inspect.h"
#include "platform/telegram/telegram_inspect.h"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

TEST(DiscordInspect, PermissionSetsAreDecimalStringsOf64Bits) {
    auto channel = DecodeDiscordChannel(
        R"({"name":"general","type":0,"guild_id":"1","permission_overwrites":[)"
        R"({"id":"1","type":0,"allow":"1024","deny":"18446744073709551615"},)"
        R"({"id":"2","type":1,"allow":"2048","deny":"0"}]})");
    ASSERT_TRUE(channel) << channel.error().Text();
    EXPECT_EQ(channel->Name, "general");
    EXPECT_EQ(channel->GuildID, "1");
    ASSERT_EQ(channel->Overwrites.size(), 2u);
    EXPECT_EQ(channel->Overwrites[0].Allow, 1024u);
    EXPECT_EQ(channel->Overwrites[0].Deny, ~0ull); // every bit of a 64-bit set
    EXPECT_EQ(channel->Overwrites[1].Type, 1);
    EXPECT_EQ(channel->Overwrites[1].Allow, 2048u);
}

// A set that cannot be read is no set at all: taking it for 0 would report missing
// permissions, or (for a deny) none missing, on the strength of an answer nobody understood.
TEST(DiscordInspect, UnreadablePermissionSetsMakeTheAnswerMalformed) {
    struct Case {
        const char* Value;
        const char* Shown;
    };
    const Case cases[] = {
        {R"("18446744073709551616")", R"("18446744073709551616")"}, // 65 bits
        {R"("-1")", R"("-1")"},
        {"1024", "1024"}, // a number in place of the string
        {R"("x")", R"("x")"},
        {R"("")", R"("")"},
        {R"(" 1")", R"(" 1")"},
        {"null", "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Value);
        const std::string value = c.Value;
        auto roles = DecodeDiscordRoles(
            R"([{"id":"1","permissions":"3072"},{"id":"2","permissions":)" + value + "}]");
        ASSERT_FALSE(roles);
        EXPECT_EQ(roles.error().Text(),
                  std::string("Discord's answer is malformed: the permissions "
                              "of role 2 is not a permission set (") +
                      c.Shown + ")");
        auto channel = DecodeDiscordChannel(
            R"({"guild_id":"1","permission_overwrites":[{"id":"7","type":0,"allow":"0","deny":)" +
            value + "}]}");
        ASSERT_FALSE(channel);
        EXPECT_EQ(channel.error().Text(), std::string("Discord's answer is malformed: the deny of "
                                                      "overwrite 7 is not a permission set (") +
                                              c.Shown + ")");
    }
    EXPECT_FALSE(DecodeDiscordRoles(R"([{"id":"1"}])")); // missing
    EXPECT_FALSE(DecodeDiscordRoles(R"([7])"));          // not a role
    EXPECT_FALSE(DecodeDiscordChannel(R"({"permission_overwrites":[7]})"));
}

TEST(DiscordInspect, DirectMessageChannelHasNoGuild) {
    auto channel = DecodeDiscordChannel(R"({"id":"5","type":1,"recipients":[]})");
    ASSERT_TRUE(channel);
    EXPECT_TRUE(channel->GuildID.empty());
}

TEST(DiscordInspect, ApplicationFlagsAndRolesAndMember) {
    auto app = DecodeDiscordApplication(R"({"name":"x","flags":786432})");
    ASSERT_TRUE(app);
    EXPECT_EQ(app->Flags,
              kApplicationGatewayMessageContent | kApplicationGatewayMessageContentLimited);
    auto roles =
        DecodeDiscordRoles(R"([{"id":"1","permissions":"3072"},{"id":"2","permissions":"0"}])");
    ASSERT_TRUE(roles);
    ASSERT_EQ(roles->size(), 2u);
    EXPECT_EQ((*roles)[0].Permissions, 3072u);
    EXPECT_EQ((*roles)[1].Permissions, 0u);
    auto member = DecodeDiscordMemberRoles(R"({"roles":["9","8",1]})");
    ASSERT_TRUE(member);
    EXPECT_EQ(*member, (std::vector<std::string>{"9", "8"}));
}

TEST(DiscordInspect, WrongShapesFail) {
    EXPECT_FALSE(DecodeDiscordUser("[]"));
    EXPECT_FALSE(DecodeDiscordChannel("<html>"));
    EXPECT_FALSE(DecodeDiscordRoles("{}"));
    EXPECT_FALSE(DecodeDiscordGuild(""));
}

TEST(DiscordInspect, OnlyDigitsAreIDs) {
    struct Case {
        const char* Text;
        bool ID;
    };
    for (const Case& c :
         {Case{"1100000000000000001", true}, Case{"", false}, Case{"12a", false},
          Case{"../users/@me", false}, Case{"123456789012345678901", false}, Case{" 1", false}}) {
        EXPECT_EQ(IsDiscordID(c.Text), c.ID) << c.Text;
    }
}

TEST(TelegramInspect, PrivacyModeAndChatTitles) {
    auto privacyOff = DecodeBotInfo(R"({"id":42,"first_name":"B","username":"b_bot",)"
                                    R"("can_read_all_group_messages":true})");
    ASSERT_TRUE(privacyOff);
    EXPECT_EQ(privacyOff->ID, 42);
    EXPECT_EQ(privacyOff->CanReadAllGroupMessages, true);
    auto privacyOn = DecodeBotInfo(R"({"id":42,"first_name":"B",)"
                                   R"("can_read_all_group_messages":false})");
    ASSERT_TRUE(privacyOn);
    EXPECT_EQ(privacyOn->CanReadAllGroupMessages, false);
    // An answer that does not say tells nothing either way.
    for (const char* unsaid :
         {R"({"id":42,"first_name":"B"})", R"({"id":42,"can_read_all_group_messages":"yes"})"}) {
        auto unknown = DecodeBotInfo(unsaid);
        ASSERT_TRUE(unknown);
        EXPECT_FALSE(unknown->CanReadAllGroupMessages.has_value()) << unsaid;
    }

    auto group = DecodeChatInfo(R"({"id":-1,"type":"supergroup","title":"Room"})");
    ASSERT_TRUE(group);
    EXPECT_EQ(group->Title, "Room");
    auto person =
        DecodeChatInfo(R"({"id":5,"type":"private","first_name":"Ann","last_name":"Lee"})");
    ASSERT_TRUE(person);
    EXPECT_EQ(person->Title, "Ann Lee");

    EXPECT_EQ(*DecodeChatMemberStatus(R"({"status":"administrator","user":{}})"), "administrator");
    EXPECT_FALSE(DecodeChatMemberStatus(R"({"user":{}})"));
}

} // namespace
} // namespace velmora::platform
