/*
 * Folds a member's roles and a channel's overwrites into one 64-bit mask, without I/O or kept
 * state. Each overwrite stage clears its denied bits before setting its allowed ones, so a later
 * stage overrides an earlier one. Owners and administrators return early, past the overwrites;
 * other results leave through implicit, which drops bits that mean nothing without their base
 * permission.
 */
#include "platform/discord/discord_permissions.h"

#include <string_view>
#include <unordered_set>

namespace velmora::platform {

namespace {

std::uint64_t implicit(std::uint64_t permissions) {
    if (!(permissions & kPermissionViewChannel))
        return 0;
    if (!(permissions & kPermissionSendMessages)) {
        permissions &= ~(kPermissionAttachFiles | kPermissionEmbedLinks | kPermissionSendTts |
                         kPermissionMentionEveryone);
    }
    return permissions;
}

} // namespace

std::uint64_t EffectivePermissions(const PermissionInputs& inputs) {
    if (!inputs.OwnerID.empty() && inputs.OwnerID == inputs.UserID)
        return kAllPermissions;
    // A set, so that a server with many roles costs time in proportion, not squared.
    const std::unordered_set<std::string_view> memberRoles(inputs.MemberRoles.begin(),
                                                           inputs.MemberRoles.end());
    const auto hasRole = [&](const std::string& id) { return memberRoles.count(id) > 0; };
    std::uint64_t base = 0;
    for (const auto& role : inputs.GuildRoles) {
        // The guild's own ID counts as a held role, even when MemberRoles omits it.
        if (role.ID == inputs.GuildID || hasRole(role.ID))
            base |= role.Permissions;
    }
    if (base & kPermissionAdministrator)
        return kAllPermissions;

    std::uint64_t permissions = base;
    for (const auto& overwrite : inputs.Overwrites) {
        if (overwrite.Type == 0 && overwrite.ID == inputs.GuildID) {
            permissions &= ~overwrite.Deny;
            permissions |= overwrite.Allow;
        }
    }
    // Role overwrites are gathered first so that their order cannot matter: if one role denies
    // 0x800 and another allows it, clearing and then setting leaves 0x800 set.
    std::uint64_t allow = 0;
    std::uint64_t deny = 0;
    for (const auto& overwrite : inputs.Overwrites) {
        if (overwrite.Type == 0 && overwrite.ID != inputs.GuildID && hasRole(overwrite.ID)) {
            allow |= overwrite.Allow;
            deny |= overwrite.Deny;
        }
    }
    permissions &= ~deny;
    permissions |= allow;
    for (const auto& overwrite : inputs.Overwrites) {
        if (overwrite.Type == 1 && overwrite.ID == inputs.UserID) {
            permissions &= ~overwrite.Deny;
            permissions |= overwrite.Allow;
        }
    }
    return implicit(permissions);
}

} // namespace velmora::platform
