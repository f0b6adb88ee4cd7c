#include "src/relay/destinations.h"

#include "src/relay/outcomes.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace velmora {
namespace {

constexpr std::string_view kDiscordPrefix = "discord:";
constexpr std::string_view kTelegramPrefix = "telegram:";

const Route* pairRoute(const RouteTable& table, bool toTelegram) {
    for (const Route& route : table.Routes()) {
        if (toTelegram ? route.ToTelegram() && route.Chat : route.ToDiscord() && !route.Chat)
            return &route;
    }
    return nullptr;
}

bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c); });
}

} // namespace

bool isPairTable(const RouteTable& table) {
    return std::ranges::any_of(table.Routes(), [](const Route& route) { return !route.Chat; });
}

bool isPairDestination(const Destination& destination) {
    return destination.Name == kMainChannelDestination ||
           destination.Name == kReactionChannelDestination ||
           destination.Name == kTelegramChatDestination;
}

Destination discordDestination(const RouteTable& table, const Route& route, bool reaction) {
    const std::string& channel = reaction ? route.ReactionChannelID : route.ChannelID;
    if (isPairTable(table))
        return {reaction ? kReactionChannelDestination : kMainChannelDestination, channel, {}};
    return {std::string(kDiscordPrefix) + channel, channel, {}};
}

Destination telegramDestination(const RouteTable& table, const Route& route) {
    if (isPairTable(table))
        return {kTelegramChatDestination, {}, route.Chat, true};
    return {
        std::string(kTelegramPrefix) + std::to_string(route.Chat->Value()), {}, route.Chat, true};
}

std::optional<Destination> channelDestination(const RouteTable& table, const std::string& channel) {
    if (isPairTable(table))
        return destinationNamed(table, std::string(kMainChannelDestination));
    return Destination{std::string(kDiscordPrefix) + channel, channel, {}};
}

std::optional<Destination> chatDestination(const RouteTable& table, const TelegramChatID& chat) {
    if (isPairTable(table))
        return destinationNamed(table, std::string(kTelegramChatDestination));
    return Destination{std::string(kTelegramPrefix) + chat.Text(), {}, chat, true};
}

std::string outboxName(const Destination& destination) {
    if (destination.Name == kMainChannelDestination)
        return "main Discord channel";
    if (destination.Name == kReactionChannelDestination)
        return "reaction Discord channel";
    if (destination.Name == kTelegramChatDestination)
        return "Telegram chat";
    if (destination.Telegram)
        return "Telegram chat " + (destination.Chat ? destination.Chat->Text() : std::string());
    return "Discord channel " + destination.Channel;
}

std::optional<Destination> destinationNamed(const RouteTable& table, const std::string& name) {
    const std::string_view text = name;
    if (text.starts_with(kDiscordPrefix) && allDigits(text.substr(kDiscordPrefix.size())))
        return Destination{name, std::string(text.substr(kDiscordPrefix.size())), {}};
    if (text.starts_with(kTelegramPrefix)) {
        if (auto chat = TelegramChatID::Parse(std::string(text.substr(kTelegramPrefix.size()))))
            return Destination{name, {}, chat, true};
        return std::nullopt;
    }
    if (!isPairTable(table))
        return std::nullopt;
    if (name == kMainChannelDestination || name == kReactionChannelDestination) {
        const Route* route = pairRoute(table, false);
        if (!route)
            return Destination{name, {}, std::nullopt, false};
        return discordDestination(table, *route, name == kReactionChannelDestination);
    }
    if (name == kTelegramChatDestination) {
        const Route* route = pairRoute(table, true);
        if (!route)
            return Destination{name, {}, std::nullopt, true};
        return telegramDestination(table, *route);
    }
    return std::nullopt;
}

} // namespace velmora
