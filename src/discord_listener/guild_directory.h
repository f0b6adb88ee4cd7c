#pragma once

#include "platform/discord/gateway/discord_gateway.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmora {

// The names of the guilds' channels (threads included) and roles by id, as the gateway's guild
// events give them. With a home channel, once a guild is seen that holds it only that guild's
// names are kept (the ones its messages can mention); before, and without one, every guild's.
// At most `limit` names in all, each cut to kMaxNameBytes: a name past the limit stays unknown.
// Apply on the gateway's thread; the other operations from any thread.
class GuildDirectory {
public:
    static constexpr std::size_t kDefaultLimit = 5'000;
    // Discord's names are at most 100 characters.
    static constexpr std::size_t kMaxNameBytes = 400;

    explicit GuildDirectory(std::string homeChannelID = {}, std::size_t limit = kDefaultLimit);

    void Apply(const platform::DiscordGuildEvent& event);

    std::optional<std::string> ChannelName(std::string_view id) const;
    std::optional<std::string> RoleName(std::string_view id) const;
    // Names kept, channels and roles together.
    std::size_t Size() const;

    // Waits, until `timeout` has passed, for the first GUILD_CREATE: the gateway sends the guilds
    // right after READY, while a catch-up may already be reading. Returns whether one came; once
    // a wait has run out, later calls return at once.
    bool AwaitFirstGuild(std::chrono::milliseconds timeout);

private:
    struct Entry {
        std::string GuildID;
        std::string Name;
    };
    using Names = std::unordered_map<std::string, Entry>;

    void take(const platform::DiscordGuildEvent& event); // under mu_
    void forgetGuild(const std::string& guildID);
    void keepOnly(const std::string& guildID);
    void put(Names& names, const std::string& guildID, const platform::DiscordNamedID& named);
    static std::optional<std::string> find(const Names& names, std::string_view id);

    const std::string homeChannelID_;
    const std::size_t limit_;
    mutable std::shared_mutex mu_;
    Names channels_;          // guarded by mu_
    Names roles_;             // guarded by mu_
    std::string homeGuild_;   // guarded by mu_; empty until a guild holding the home channel
    bool warnedFull_ = false; // guarded by mu_

    std::mutex arrivalMu_;
    std::condition_variable arrived_;
    bool guildSeen_ = false; // guarded by arrivalMu_
    bool gaveUp_ = false;    // guarded by arrivalMu_
};

} // namespace velmora
