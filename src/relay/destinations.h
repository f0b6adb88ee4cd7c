#pragma once

#include "src/delivery/route_table.h"
#include "src/delivery/telegram_chat_id.h"

#include <optional>
#include <string>

namespace velmora {

// Where an outbox delivers: a Discord channel or a Telegram chat. Its name keys the outbox, its
// relays in the state file and its metrics' label.
struct Destination {
    std::string Name;
    std::string Channel;                // towards Discord; empty: the pair has no main channel
    std::optional<TelegramChatID> Chat; // towards Telegram; none: the pair has no chat
    bool Telegram = false;              // towards Telegram
    bool operator==(const Destination&) const = default;
};

// True for the table made without routes (today's pair: a route without a chat). Its
// destinations keep the names they have always had ("main_channel", "reaction_channel",
// "telegram_chat"), so state files, metrics and dashboards of one pair read as before; a table
// of routes names each destination by its channel or chat ("discord:<id>", "telegram:<id>"),
// and one channel is one outbox whatever posts there.
bool isPairTable(const RouteTable& table);

// True for one of the pair's three destinations, named as they have always been.
bool isPairDestination(const Destination& destination);

// The destination a route's posts go to (reaction false) or its trigger re-posts (true).
Destination discordDestination(const RouteTable& table, const Route& route, bool reaction);
Destination telegramDestination(const RouteTable& table, const Route& route);

// The destination of a channel or a chat by its id alone (a reaction's, which knows no route):
// under a pair table the pair's main channel or chat; none when the pair has no such one.
std::optional<Destination> channelDestination(const RouteTable& table, const std::string& channel);
std::optional<Destination> chatDestination(const RouteTable& table, const TelegramChatID& chat);

// How the log names the destination's outbox ("main Discord channel", "Discord channel <id>").
std::string outboxName(const Destination& destination);

// A stored destination's name back to where it delivers under this table: a routed name
// whatever the table holds (a route removed still delivers what waits for it), a pair's name
// only under a pair table. None for a name this table cannot deliver to.
std::optional<Destination> destinationNamed(const RouteTable& table, const std::string& name);

} // namespace velmora
