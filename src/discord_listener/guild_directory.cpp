/*
 * Turns gateway guild events into two id-to-name maps that relay code can query from other
 * threads. Apply updates them under an exclusive lock and the lookups share that lock, returning
 * copies, so no caller holds a reference into a map. A separate mutex and condition variable carry
 * the news of the first whole guild to AwaitFirstGuild, so a waiting thread never blocks updates
 * or lookups.
 */
#include "src/discord_listener/guild_directory.h"

#include "platform/base/log.h"

#include <algorithm>

namespace velmora {
namespace {

// At most `limit` bytes, cut before a UTF-8 sequence that would not fit whole.
std::string cut(const std::string& name, std::size_t limit) {
    if (name.size() <= limit)
        return name;
    std::size_t end = limit;
    // name[end] is the first byte left out; while it continues a character, the cut moves back to
    // that character's lead byte. With limit 4, "abcé" (5 bytes) gives end 4, then 3, and so
    // "abc".
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
        --end;
    return name.substr(0, end);
}

bool holds(const platform::DiscordGuildEvent& event, const std::string& channelID) {
    return std::any_of(
        event.Channels.begin(), event.Channels.end(),
        [&](const platform::DiscordNamedID& named) { return named.ID == channelID; });
}

} // namespace

GuildDirectory::GuildDirectory(std::string homeChannelID, std::size_t limit)
    : homeChannelID_(std::move(homeChannelID)), limit_(limit) {}

void GuildDirectory::Apply(const platform::DiscordGuildEvent& event) {
    if (event.GuildID.empty())
        return;
    {
        std::unique_lock lock(mu_);
        take(event);
    }
    // The guilds are arriving. Among several the home channel's may come later; that is not
    // waited for.
    if (event.Whole) {
        // Taken only after mu_ is released and the names are stored, so a woken waiter finds them.
        std::lock_guard lock(arrivalMu_);
        guildSeen_ = true;
        arrived_.notify_all();
    }
}

void GuildDirectory::take(const platform::DiscordGuildEvent& event) {
    if (!homeChannelID_.empty() && homeGuild_.empty() && holds(event, homeChannelID_)) {
        homeGuild_ = event.GuildID;
        // Runs before the puts below, so names of other guilds free their room under the limit
        // first.
        keepOnly(homeGuild_);
    }
    // homeGuild_ is never cleared, so other guilds stay ignored even after the home guild is gone.
    if (!homeGuild_.empty() && event.GuildID != homeGuild_)
        return;
    // A whole guild replaces what was kept: forgetting must come before the puts, or names missing
    // from the event would linger.
    if (event.Whole || event.Gone)
        forgetGuild(event.GuildID);
    for (const std::string& id : event.RemovedChannels)
        channels_.erase(id);
    for (const std::string& id : event.RemovedRoles)
        roles_.erase(id);
    for (const auto& channel : event.Channels)
        put(channels_, event.GuildID, channel);
    for (const auto& role : event.Roles)
        put(roles_, event.GuildID, role);
}

void GuildDirectory::forgetGuild(const std::string& guildID) {
    for (Names* names : {&channels_, &roles_})
        std::erase_if(*names, [&](const auto& entry) { return entry.second.GuildID == guildID; });
}

void GuildDirectory::keepOnly(const std::string& guildID) {
    for (Names* names : {&channels_, &roles_})
        std::erase_if(*names, [&](const auto& entry) { return entry.second.GuildID != guildID; });
}

void GuildDirectory::put(Names& names, const std::string& guildID,
                         const platform::DiscordNamedID& named) {
    auto it = names.find(named.ID);
    // A known id is overwritten even at the limit, so renames still get through when full.
    if (it != names.end()) {
        it->second = {guildID, cut(named.Name, kMaxNameBytes)};
        return;
    }
    if (channels_.size() + roles_.size() >= limit_) {
        if (!warnedFull_) {
            log::Warnf("[Discord] more than {} channel and role names: the later ones are not "
                       "kept, and their mentions stay as ids",
                       limit_);
            warnedFull_ = true;
        }
        return;
    }
    names.emplace(named.ID, Entry{guildID, cut(named.Name, kMaxNameBytes)});
}

std::optional<std::string> GuildDirectory::find(const Names& names, std::string_view id) {
    auto it = names.find(std::string(id));
    if (it == names.end())
        return std::nullopt;
    return it->second.Name;
}

std::optional<std::string> GuildDirectory::ChannelName(std::string_view id) const {
    std::shared_lock lock(mu_);
    return find(channels_, id);
}

std::optional<std::string> GuildDirectory::RoleName(std::string_view id) const {
    std::shared_lock lock(mu_);
    return find(roles_, id);
}

std::size_t GuildDirectory::Size() const {
    std::shared_lock lock(mu_);
    return channels_.size() + roles_.size();
}

bool GuildDirectory::AwaitFirstGuild(std::chrono::milliseconds timeout) {
    std::unique_lock lock(arrivalMu_);
    // A guild arriving after a wait ran out still makes later calls return true.
    if (guildSeen_ || gaveUp_)
        return guildSeen_;
    if (!arrived_.wait_for(lock, timeout, [this] { return guildSeen_; }))
        gaveUp_ = true;
    return guildSeen_;
}

} // namespace velmora
