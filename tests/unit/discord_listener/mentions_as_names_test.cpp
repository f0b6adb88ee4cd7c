#include "src/discord_listener/mentions_as_names.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace velmora {
namespace {

MentionNames::Lookup from(std::map<std::string, std::string, std::less<>> names) {
    return [names = std::move(names)](std::string_view id) -> std::optional<std::string> {
        auto it = names.find(id);
        if (it == names.end())
            return std::nullopt;
        return it->second;
    };
}

MentionNames testNames() {
    MentionNames names;
    names.User = from({{"80351110224678912", "Alice"}, {"2", "Bob"}, {"3", "<@2>"}, {"4", ""}});
    names.Channel = from({{"41771983423143937", "general"}, {"5", "тест-канал"}});
    names.Role =
        from({{"165511591545143296", "Moderators"}, {"2", "Role Two"}, {"6", "@everyone"}});
    return names;
}

TEST(MentionsAsNames, Cases) {
    struct Case {
        const char* content;
        const char* expected;
    };
    const Case cases[] = {
        // Each kind of markup.
        {"hi <@80351110224678912>!", "hi @Alice!"},
        {"hi <@!80351110224678912>!", "hi @Alice!"},
        {"see <#41771983423143937>", "see #general"},
        {"ping <@&165511591545143296>", "ping @Moderators"},
        {"ping <@&6>", "ping @everyone"},
        {"<:wave:123456789012345678>", ":wave:"},
        {"<a:party_parrot2:123>", ":party_parrot2:"},
        {"<:_1:9>", ":_1:"},
        {"at <t:1766268300>", "at 2025-12-20 22:05 UTC"},
        {"at <t:1766268300:R> or <t:1766268300:F>",
         "at 2025-12-20 22:05 UTC or 2025-12-20 22:05 UTC"},
        {"<t:0:d>", "1970-01-01 00:00 UTC"},
        {"<t:-86400>", "1969-12-31 00:00 UTC"},
        {"<#5>", "#тест-канал"},
        // The same id is a user or a role by its markup.
        {"<@2> <@&2>", "@Bob @Role Two"},
        // At the start, at the end, adjacent, many in a row.
        {"<@2>", "@Bob"},
        {"<@2><@2><#5><:a:1><t:0>", "@Bob@Bob#тест-канал:a:1970-01-01 00:00 UTC"},
        {"<@2> <@2> <@2> <@2> <@2>", "@Bob @Bob @Bob @Bob @Bob"},
        // Unknown ids, and an empty name, stay exactly as they were.
        {"<@999> <@!999> <#999> <@&999> <@4>", "<@999> <@!999> <#999> <@&999> <@4>"},
        {"<@80351110224678912999999999999>", "<@80351110224678912999999999999>"},
        // Malformed markup stays.
        {"<@abc> <@> <@!> <#> <@&> <@ 2> <@2 > <@-2>",
         "<@abc> <@> <@!> <#> <@&> <@ 2> <@2 > <@-2>"},
        {"<@2", "<@2"},
        {"<@!!2>", "<@!!2>"},
        {"<::1> <:wave:> <:wave:x> <:wa-ve:1> <b:wave:1> <a:wave:1",
         "<::1> <:wave:> <:wave:x> <:wa-ve:1> <b:wave:1> <a:wave:1"},
        {"<t:> <t:x> <t:1:x> <t:1:> <t:1:RR> <t:--1> <t:1",
         "<t:> <t:x> <t:1:x> <t:1:> <t:1:RR> <t:--1> <t:1"},
        // Past what a 64-bit number holds, and past the year 9999.
        {"<t:99999999999999999999>", "<t:99999999999999999999>"},
        {"<t:253402300800> <t:253402300799>", "<t:253402300800> 9999-12-31 23:59 UTC"},
        {"<t:-62135596801>", "<t:-62135596801>"},
        // A broken one does not hide markup inside it; names put in are not read again.
        {"<@<@2>>", "<@@Bob>"},
        {"<<#5>>", "<#тест-канал>"},
        {"<@3>", "@<@2>"},
        // Code and escapes show the markup as typed; outside them it is named.
        {"`<@2>` <@2>", "`<@2>` @Bob"},
        {"```\n<#5> <t:0>\n``` <#5>", "```\n<#5> <t:0>\n``` #тест-канал"},
        {"``a ` <@2>`` <@2>", "``a ` <@2>`` @Bob"},
        {"` <@2> ``", "` @Bob ``"}, // no closing run of one: the backticks are text
        {"``` <@2>", "``` @Bob"},
        {"\\<@2> \\\\<@2> \\", "\\<@2> \\\\@Bob \\"},
        // Nothing to do.
        {"", ""},
        {"a < b > c <", "a < b > c <"},
        {"<@everyone> @here <id:customize> </cmd:1>", "<@everyone> @here <id:customize> </cmd:1>"},
    };
    const MentionNames names = testNames();
    for (const Case& c : cases)
        EXPECT_EQ(mentionsAsNames(c.content, names), c.expected) << c.content;
}

TEST(MentionsAsNames, WithoutLookupsOnlyEmojiAndTimesChange) {
    EXPECT_EQ(mentionsAsNames("<@2> <#5> <@&2> <:x:1> <t:0>", MentionNames{}),
              "<@2> <#5> <@&2> :x: 1970-01-01 00:00 UTC");
}

TEST(MentionDisplayName, NickThenGlobalNameThenUsername) {
    struct Case {
        platform::DiscordUserMention user;
        const char* expected;
    };
    const Case cases[] = {
        {{"1", "alice", "Alice A", "ally"}, "ally"},
        {{"1", "alice", "Alice A", ""}, "Alice A"},
        {{"1", "alice", "", ""}, "alice"},
        {{"1", "", "", ""}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mentionDisplayName(c.user), c.expected);
}

} // namespace
} // namespace velmora
