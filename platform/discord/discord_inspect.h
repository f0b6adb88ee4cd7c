#pragma once

#include "platform/base/result.h"
#include "platform/discord/discord_permissions.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

// Records for a configuration check, decoded from the REST answers of the same names. Each
// decoder fails on a body that is not the JSON object (or array) it expects.

inline constexpr std::uint64_t kApplicationGatewayMessageContent = 1ull << 18;
inline constexpr std::uint64_t kApplicationGatewayMessageContentLimited = 1ull << 19;

struct DiscordUser {
    std::string ID;
    std::string Username;
};

struct DiscordApplication {
    std::string Name;
    std::uint64_t Flags = 0;
};

struct DiscordChannel {
    std::string Name;
    int Type = 0;
    std::string GuildID; // empty for a direct message
    std::vector<DiscordOverwrite> Overwrites;
};

struct DiscordGuild {
    std::string Name;
    std::string OwnerID;
};

// GET /users/@me
Result<DiscordUser> DecodeDiscordUser(std::string_view body);
// GET /applications/@me
Result<DiscordApplication> DecodeDiscordApplication(std::string_view body);
// GET /channels/{id}
Result<DiscordChannel> DecodeDiscordChannel(std::string_view body);
// GET /guilds/{id}
Result<DiscordGuild> DecodeDiscordGuild(std::string_view body);
// GET /guilds/{id}/roles
Result<std::vector<DiscordRole>> DecodeDiscordRoles(std::string_view body);
// GET /guilds/{id}/members/{user}: the member's role IDs.
Result<std::vector<std::string>> DecodeDiscordMemberRoles(std::string_view body);

// Whether the text is a Discord ID (a snowflake: decimal digits only), so it can go in a path.
bool IsDiscordID(std::string_view text);

} // namespace velmora::platform
