#include "platform/discord/discord_permissions.h"

#include <algorithm>

namespace velmora::platform {

namespace {

bool hasRole(const std::vector<std::string>& roles, const std::string& id) {
    return std::find(roles.begin(), roles.end(), id) != roles.end();
}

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
    std::uint64_t base = 0;
    for (const auto& role : inputs.GuildRoles) {
        if (role.ID == inputs.GuildID || hasRole(inputs.MemberRoles, role.ID))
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
    std::uint64_t allow = 0;
    std::uint64_t deny = 0;
    for (const auto& overwrite : inputs.Overwrites) {
        if (overwrite.Type == 0 && overwrite.ID != inputs.GuildID &&
            hasRole(inputs.MemberRoles, overwrite.ID)) {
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
