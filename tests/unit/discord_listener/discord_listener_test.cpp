#include "src/discord_listener/discord_listener.h"
#include "src/discord_listener/guild_directory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

platform::DiscordMessageRecord mentioning(std::string content) {
    platform::DiscordMessageRecord message;
    message.ID = "100";
    message.ChannelID = "10";
    message.Content = std::move(content);
    message.AuthorUsername = "carol";
    message.Mentions = {{"1", "alice", "Alice A", "ally"}, {"2", "bob", "", ""}};
    return message;
}

std::string relayed(const platform::DiscordMessageRecord& message, GuildDirectory* names) {
    std::string text = "(nothing)";
    handleDiscordMessage(
        "10", [&](const platform::DiscordMessageRecord& m) { text = m.Content; }, message, "",
        names);
    return text;
}

TEST(HandleDiscordMessage, NamesComeFromTheMessageAndTheGuildsOnlyWhenAsked) {
    GuildDirectory names("10");
    platform::DiscordGuildEvent guild;
    guild.GuildID = "g";
    guild.Whole = true;
    guild.Channels = {{"10", "bridge"}, {"11", "general"}};
    guild.Roles = {{"g", "@everyone"}, {"20", "Mods"}};
    names.Apply(guild);

    const auto message = mentioning("<@1> <@!2> <@3> in <#11> for <@&20> <:wave:5> <t:0:R>");
    EXPECT_EQ(relayed(message, &names),
              "@ally @bob <@3> in #general for @Mods :wave: 1970-01-01 00:00 UTC");
    EXPECT_EQ(relayed(message, nullptr), message.Content);
}

} // namespace
} // namespace velmora
