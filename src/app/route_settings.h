#pragma once

#include "platform/base/result.h"
#include "src/delivery/route_table.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// What a route's unset options take: the global settings.
struct RouteDefaults {
    std::string ReactionChannelID; // DISCORD_REACTION_CHANNEL_ID
    std::string Trigger;           // TELEGRAM_DUPLICATE_REACTION
    bool Webhook = false;          // DISCORD_WEBHOOK
    bool Edits = false;            // RELAY_EDITS
    bool Replies = false;          // RELAY_REPLIES
    bool Formatting = false;       // RELAY_FORMATTING
};

// The table without ROUTES or ROUTES_FILE, as before routes: a route without a chat (every chat,
// as TELEGRAM_ALLOWED_CHATS lets in) to DISCORD_CHANNEL_ID, and that channel to TELEGRAM_CHAT_ID
// when it is set. An empty channel stays empty: no Telegram message is posted, and every channel
// the bot sees goes to the chat, as it did.
std::vector<Route> onePairRoutes(const std::optional<TelegramChatID>& chat,
                                 const std::string& channelID, const RouteDefaults& defaults);

// A route's pair as ROUTES writes it, "-1001111111111<>222222222222222222"; "*" for the chat
// of the one pair's route from every chat.
std::string routePair(const Route& route);

// ROUTES: routes separated by ';' or line breaks, each CHAT<>CHANNEL (both ways), CHAT>CHANNEL
// (Telegram to Discord) or CHAT<CHANNEL (Discord to Telegram), white space around the parts
// ignored, then optional key=value options separated by spaces (reactions, trigger, webhook,
// edits, replies, formatting). The error starts with "ROUTES", names the route by its number and
// as written, and says what is wrong.
Result<std::vector<Route>> parseRoutes(std::string_view text, const RouteDefaults& defaults);

// The routes file's text: [[route]] tables with telegram_chat (an integer), discord_channel (a
// string of digits), direction ("both", the default, "to_discord" or "to_telegram") and the
// options of ROUTES (flags as booleans, or "on"/"off"). `name` starts the error ("ROUTES_FILE
// <path>"), which names the route by its number and line.
Result<std::vector<Route>> parseRoutesToml(std::string_view text, const RouteDefaults& defaults,
                                           std::string_view name);

// Reads the file at `path` and parses it as above; a file that cannot be read is an error naming
// ROUTES_FILE and the path.
Result<std::vector<Route>> readRoutesFile(const std::string& path, const RouteDefaults& defaults);

} // namespace velmora
