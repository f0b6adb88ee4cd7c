#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::platform {

// Permission bits the bridge needs in a channel.
inline constexpr std::uint64_t kPermissionAdministrator = 1ull << 3;
inline constexpr std::uint64_t kPermissionViewChannel = 1ull << 10;
inline constexpr std::uint64_t kPermissionSendMessages = 1ull << 11;
inline constexpr std::uint64_t kPermissionSendTts = 1ull << 12;
inline constexpr std::uint64_t kPermissionEmbedLinks = 1ull << 14;
inline constexpr std::uint64_t kPermissionAttachFiles = 1ull << 15;
inline constexpr std::uint64_t kPermissionReadMessageHistory = 1ull << 16;
inline constexpr std::uint64_t kPermissionMentionEveryone = 1ull << 17;
inline constexpr std::uint64_t kPermissionManageWebhooks = 1ull << 29;
inline constexpr std::uint64_t kAllPermissions = ~0ull;

struct DiscordRole {
    std::string ID;
    std::uint64_t Permissions = 0;
};

struct DiscordOverwrite {
    std::string ID;
    int Type = 0; // 0 role, 1 member
    std::uint64_t Allow = 0;
    std::uint64_t Deny = 0;
};

// What the permissions of one member in one guild channel depend on.
struct PermissionInputs {
    std::string GuildID; // also the @everyone role's ID
    std::string OwnerID;
    std::string UserID;
    std::vector<DiscordRole> GuildRoles;
    std::vector<std::string> MemberRoles;
    std::vector<DiscordOverwrite> Overwrites; // the channel's
};

// Discord's documented computation: the guild owner has everything; otherwise @everyone's
// permissions OR-ed with the member's roles', everything with ADMINISTRATOR; then the channel's
// overwrites for @everyone, for the member's roles together (deny, then allow) and for the member.
// Then the implicit rules: without View Channel nothing else holds, and without Send Messages
// neither do Attach Files, Embed Links, Send TTS and Mention Everyone.
std::uint64_t EffectivePermissions(const PermissionInputs& inputs);

} // namespace velmora::platform
