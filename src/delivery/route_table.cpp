#include "src/delivery/route_table.h"

#include <algorithm>
#include <utility>

namespace velmora {

RouteTable::RouteTable(std::vector<Route> routes, std::vector<std::int64_t> allowedChats)
    : routes_(std::move(routes)), allowedChats_(std::move(allowedChats)) {}

std::vector<const Route*> RouteTable::ToDiscordFrom(std::int64_t chatID) const {
    std::vector<const Route*> found;
    for (const Route& route : routes_) {
        if (!route.ToDiscord()) {
            continue;
        }
        const bool chatMatches =
            route.Chat ? route.Chat->Value() == chatID
                       : allowedChats_.empty() ||
                             std::ranges::find(allowedChats_, chatID) != allowedChats_.end();
        if (chatMatches) {
            found.push_back(&route);
        }
    }
    return found;
}

std::vector<const Route*> RouteTable::ToTelegramFrom(const std::string& channelID) const {
    std::vector<const Route*> found;
    for (const Route& route : routes_) {
        if (route.ToTelegram() && route.Chat && route.ChannelID == channelID) {
            found.push_back(&route);
        }
    }
    return found;
}

bool RouteTable::SeveralChatsInto(const std::string& channelID) const {
    std::optional<std::int64_t> first;
    for (const Route& route : routes_) {
        if (!route.ToDiscord() || route.ChannelID != channelID) {
            continue;
        }
        if (!route.Chat) {
            return false; // today's pair: every chat into one channel, heads as they were
        }
        if (first && *first != route.Chat->Value()) {
            return true;
        }
        first = route.Chat->Value();
    }
    return false;
}

std::vector<std::string> RouteTable::SourceChannels() const {
    std::vector<std::string> channels;
    for (const Route& route : routes_) {
        if (route.ToTelegram() && std::ranges::find(channels, route.ChannelID) == channels.end()) {
            channels.push_back(route.ChannelID);
        }
    }
    return channels;
}

} // namespace velmora
