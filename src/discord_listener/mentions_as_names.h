#pragma once

#include "platform/discord/gateway/discord_gateway.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Names for the ids of one message's markup; each gives nothing for an id it does not know (an
// unset one knows none).
struct MentionNames {
    using Lookup = std::function<std::optional<std::string>(std::string_view id)>;
    Lookup User;
    Lookup Channel;
    Lookup Role;
};

// Discord's markup as people read it: <@id> and <@!id> become "@" and the user's name, <#id> "#"
// and the channel's, <@&id> "@" and the role's, <:name:id> and <a:name:id> ":name:", and
// <t:seconds> or <t:seconds:style> the time in UTC (utcTimeText, whatever the style). An id
// without a name, anything that is not well-formed markup, markup inside code (`...`, ```...```)
// and markup escaped with a backslash, all of which Discord shows as typed, stay exactly as they
// are. One pass: the names put in are not read as markup again. Pure.
std::string mentionsAsNames(std::string_view content, const MentionNames& names);

// The name Discord shows for a mentioned user: the server nickname, else the display name, else
// the user name; empty when it has none of them.
std::string mentionDisplayName(const platform::DiscordUserMention& user);

// "2026-12-20 22:05 UTC" for seconds since 1970 (UTC); nothing outside the years 1 to 9999.
std::optional<std::string> utcTimeText(std::int64_t seconds);

} // namespace velmora
