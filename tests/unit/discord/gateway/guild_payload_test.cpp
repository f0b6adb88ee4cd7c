#include "platform/discord/gateway/guild_payload.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::platform {
namespace {

namespace json = boost::json;

std::vector<std::string> named(const std::vector<DiscordNamedID>& list) {
    std::vector<std::string> out;
    for (const auto& item : list)
        out.push_back(item.ID + "=" + item.Name);
    return out;
}

TEST(DecodeGuildEvent, EachEventAsTheGatewaySendsIt) {
    struct Case {
        const char* type;
        const char* data;
        std::string guild;
        bool whole;
        bool gone;
        std::vector<std::string> channels;
        std::vector<std::string> roles;
        std::vector<std::string> removedChannels;
        std::vector<std::string> removedRoles;
    };
    const Case cases[] = {
        {"GUILD_CREATE",
         R"({"id":"g","name":"Guild","unavailable":false,
             "channels":[{"id":"c1","type":0,"name":"general"},{"id":"c2","type":2,"name":"Voice"},
                         {"id":"c3","name":""},{"id":4,"name":"numeric"},{"name":"no id"},"x"],
             "threads":[{"id":"t1","type":11,"name":"a thread","parent_id":"c1"}],
             "roles":[{"id":"g","name":"@everyone"},{"id":"r1","name":"Mods","color":0}]})",
         "g",
         true,
         false,
         {"c1=general", "c2=Voice", "t1=a thread"},
         {"g=@everyone", "r1=Mods"},
         {},
         {}},
        // An outage changes nothing; leaving the guild forgets it.
        {"GUILD_CREATE", R"({"id":"g","unavailable":true})", "g", false, false, {}, {}, {}, {}},
        {"GUILD_DELETE", R"({"id":"g","unavailable":true})", "g", false, false, {}, {}, {}, {}},
        {"GUILD_DELETE", R"({"id":"g"})", "g", false, true, {}, {}, {}, {}},
        {"CHANNEL_CREATE",
         R"({"id":"c","guild_id":"g","type":0,"name":"new"})",
         "g",
         false,
         false,
         {"c=new"},
         {},
         {},
         {}},
        {"CHANNEL_UPDATE",
         R"({"id":"c","guild_id":"g","name":"renamed"})",
         "g",
         false,
         false,
         {"c=renamed"},
         {},
         {},
         {}},
        {"CHANNEL_DELETE",
         R"({"id":"c","guild_id":"g","name":"renamed"})",
         "g",
         false,
         false,
         {},
         {},
         {"c"},
         {}},
        {"THREAD_CREATE",
         R"({"id":"t","guild_id":"g","parent_id":"c","name":"topic"})",
         "g",
         false,
         false,
         {"t=topic"},
         {},
         {},
         {}},
        {"THREAD_UPDATE",
         R"({"id":"t","guild_id":"g","name":"topic 2"})",
         "g",
         false,
         false,
         {"t=topic 2"},
         {},
         {},
         {}},
        {"THREAD_DELETE",
         R"({"id":"t","guild_id":"g","parent_id":"c","type":11})",
         "g",
         false,
         false,
         {},
         {},
         {"t"},
         {}},
        {"THREAD_LIST_SYNC",
         R"({"guild_id":"g","threads":[{"id":"t1","name":"a"},{"id":"t2","name":"b"}],
             "members":[]})",
         "g",
         false,
         false,
         {"t1=a", "t2=b"},
         {},
         {},
         {}},
        {"GUILD_ROLE_CREATE",
         R"({"guild_id":"g","role":{"id":"r","name":"New"}})",
         "g",
         false,
         false,
         {},
         {"r=New"},
         {},
         {}},
        {"GUILD_ROLE_UPDATE",
         R"({"guild_id":"g","role":{"id":"r","name":"Renamed"}})",
         "g",
         false,
         false,
         {},
         {"r=Renamed"},
         {},
         {}},
        {"GUILD_ROLE_UPDATE", R"({"guild_id":"g","role":"r"})", "g", false, false, {}, {}, {}, {}},
        {"GUILD_ROLE_DELETE",
         R"({"guild_id":"g","role_id":"r"})",
         "g",
         false,
         false,
         {},
         {},
         {},
         {"r"}},
        // A direct-message channel has no guild and no name: nothing to keep.
        {"CHANNEL_CREATE",
         R"({"id":"dm","type":1,"recipients":[]})",
         "",
         false,
         false,
         {},
         {},
         {},
         {}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(IsGuildEvent(c.type)) << c.type;
        auto event = DecodeGuildEvent(c.type, json::parse(c.data));
        ASSERT_TRUE(event) << c.type << " " << c.data << ": " << event.error().Text();
        EXPECT_EQ(event->GuildID, c.guild) << c.data;
        EXPECT_EQ(event->Whole, c.whole) << c.data;
        EXPECT_EQ(event->Gone, c.gone) << c.data;
        EXPECT_EQ(named(event->Channels), c.channels) << c.data;
        EXPECT_EQ(named(event->Roles), c.roles) << c.data;
        EXPECT_EQ(event->RemovedChannels, c.removedChannels) << c.data;
        EXPECT_EQ(event->RemovedRoles, c.removedRoles) << c.data;
    }
}

TEST(DecodeGuildEvent, RefusesWhatNamesNoGuild) {
    const std::pair<const char*, const char*> cases[] = {
        {"GUILD_CREATE", "null"},
        {"GUILD_CREATE", R"({"channels":[]})"},
        {"GUILD_CREATE", R"({"id":5})"},
        {"CHANNEL_UPDATE", R"({"id":"c","guild_id":5,"name":"x"})"},
        {"GUILD_ROLE_DELETE", R"({"role_id":"r"})"},
        {"THREAD_LIST_SYNC", "[]"},
    };
    for (const auto& [type, data] : cases)
        EXPECT_FALSE(DecodeGuildEvent(type, json::parse(data))) << type << " " << data;
    for (const char* other : {"MESSAGE_CREATE", "READY", "GUILD_UPDATE", "GUILD_MEMBER_ADD", ""})
        EXPECT_FALSE(IsGuildEvent(other)) << other;
}

} // namespace
} // namespace velmora::platform
