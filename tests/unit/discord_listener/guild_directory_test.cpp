#include "src/discord_listener/guild_directory.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace velmora {
namespace {

using platform::DiscordGuildEvent;

DiscordGuildEvent guildCreate(std::string guild, std::vector<platform::DiscordNamedID> channels,
                              std::vector<platform::DiscordNamedID> roles = {{"r0", "@everyone"}}) {
    DiscordGuildEvent event;
    event.GuildID = std::move(guild);
    event.Whole = true;
    event.Channels = std::move(channels);
    event.Roles = std::move(roles);
    return event;
}

TEST(GuildDirectory, FollowsCreateRenameDeleteAndAGuildsReplacement) {
    GuildDirectory names;
    names.Apply(guildCreate("g1", {{"c1", "general"}, {"t1", "a thread"}}, {{"r1", "Mods"}}));
    EXPECT_EQ(names.ChannelName("c1"), "general");
    EXPECT_EQ(names.ChannelName("t1"), "a thread");
    EXPECT_EQ(names.RoleName("r1"), "Mods");
    EXPECT_EQ(names.RoleName("c1"), std::nullopt); // channels and roles apart

    DiscordGuildEvent change;
    change.GuildID = "g1";
    change.Channels = {{"c1", "renamed"}, {"c2", "new"}};
    change.Roles = {{"r2", "Admins"}};
    change.RemovedRoles = {"r1"};
    names.Apply(change);
    EXPECT_EQ(names.ChannelName("c1"), "renamed");
    EXPECT_EQ(names.ChannelName("c2"), "new");
    EXPECT_EQ(names.RoleName("r1"), std::nullopt);
    EXPECT_EQ(names.RoleName("r2"), "Admins");

    DiscordGuildEvent removed;
    removed.GuildID = "g1";
    removed.RemovedChannels = {"t1"};
    names.Apply(removed);
    EXPECT_EQ(names.ChannelName("t1"), std::nullopt);

    // A new GUILD_CREATE is the whole guild again: what it no longer lists is gone.
    names.Apply(guildCreate("g1", {{"c2", "new"}}));
    EXPECT_EQ(names.ChannelName("c1"), std::nullopt);
    EXPECT_EQ(names.RoleName("r2"), std::nullopt);
    EXPECT_EQ(names.ChannelName("c2"), "new");

    // The bot removed from the guild.
    DiscordGuildEvent gone;
    gone.GuildID = "g1";
    gone.Gone = true;
    names.Apply(gone);
    EXPECT_EQ(names.Size(), 0u);
}

TEST(GuildDirectory, KeepsOnlyTheHomeChannelsGuildOnceSeen) {
    GuildDirectory names("home");
    names.Apply(guildCreate("other", {{"o1", "elsewhere"}}));
    EXPECT_EQ(names.ChannelName("o1"), "elsewhere"); // the home guild may yet come
    names.Apply(guildCreate("mine", {{"home", "bridge"}, {"c1", "general"}}));
    EXPECT_EQ(names.ChannelName("o1"), std::nullopt);
    EXPECT_EQ(names.ChannelName("c1"), "general");

    DiscordGuildEvent later;
    later.GuildID = "other";
    later.Channels = {{"o2", "more"}};
    names.Apply(later);
    names.Apply(guildCreate("third", {{"x", "x"}}));
    EXPECT_EQ(names.ChannelName("o2"), std::nullopt);
    EXPECT_EQ(names.ChannelName("x"), std::nullopt);
    EXPECT_EQ(names.Size(), 3u); // home, c1, the home guild's role
}

TEST(GuildDirectory, BoundedInCountAndNameLength) {
    GuildDirectory names({}, 3);
    names.Apply(guildCreate("g", {{"c1", "a"}, {"c2", "b"}, {"c3", "c"}, {"c4", "d"}}));
    EXPECT_EQ(names.Size(), 3u);
    EXPECT_EQ(names.RoleName("r0"), std::nullopt); // past the limit
    // A known one is still renamed at the limit.
    DiscordGuildEvent rename;
    rename.GuildID = "g";
    rename.Channels = {{"c1", "z"}};
    names.Apply(rename);
    EXPECT_EQ(names.ChannelName("c1"), "z");

    GuildDirectory cut;
    // "я" is two bytes: a cut inside it leaves the whole letters before it.
    std::string longName = "a" + std::string(GuildDirectory::kMaxNameBytes, 'x');
    std::string cyrillic;
    for (std::size_t i = 0; i < GuildDirectory::kMaxNameBytes; i += 2)
        cyrillic += "я";
    cut.Apply(guildCreate("g", {{"c1", longName}, {"c2", "x" + cyrillic}}));
    EXPECT_EQ(cut.ChannelName("c1")->size(), GuildDirectory::kMaxNameBytes);
    EXPECT_EQ(*cut.ChannelName("c2"), "x" + cyrillic.substr(0, GuildDirectory::kMaxNameBytes - 2));
}

TEST(GuildDirectory, FirstGuildWaitEndsWhenOneArrivesAndIsNotRepeatedAfterAMiss) {
    GuildDirectory late("home");
    DiscordGuildEvent deleted;
    deleted.GuildID = "other";
    deleted.Gone = true;
    late.Apply(deleted); // a GUILD_DELETE is no guild arriving
    // The wait runs out once; later calls do not wait again, but see a guild that came since.
    EXPECT_FALSE(late.AwaitFirstGuild(std::chrono::milliseconds(0)));
    EXPECT_FALSE(late.AwaitFirstGuild(std::chrono::hours(1)));
    late.Apply(guildCreate("other", {{"o", "o"}}));
    EXPECT_TRUE(late.AwaitFirstGuild(std::chrono::hours(1)));

    // Any guild ends it, the home channel's or not, with roles or without.
    GuildDirectory names("home");
    std::thread gateway([&] { names.Apply(guildCreate("other", {{"o", "o"}}, {})); });
    EXPECT_TRUE(names.AwaitFirstGuild(std::chrono::hours(1)));
    gateway.join();
}

} // namespace
} // namespace velmora
