#pragma once

#include "platform/discord/gateway/discord_gateway.h"

#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct DiscordFormsOptions {
    // RELAY_STICKERS: PNG, APNG and GIF stickers go as their pictures, fetched from MediaUrl.
    bool Stickers = false;
    // RELAY_FORMATTING: the text is markdown, so what is plain (names, titles, a poll) is escaped.
    bool Formatting = false;
    std::string MediaUrl; // DISCORD_MEDIA_URL, without a trailing slash
};

// What a Discord message shows, as it goes to Telegram.
struct DiscordShown {
    // Lines: a forward's "↪ forwarded" and what it carries, "[sticker: NAME]" for each sticker
    // not sent as a picture, a poll ("📊 question", "• answer" lines, "(several answers)"), the
    // content, then each embed's title, description and address (its picture's address when
    // it has none of them; nothing for a link preview whose address the content holds).
    std::string Text;
    // The attachments' addresses, the stickers' pictures, then the forward's attachments.
    std::vector<std::string> Media;
};

// Pure; safe to call from several threads.
DiscordShown discordShown(const platform::DiscordMessageRecord& message,
                          const DiscordFormsOptions& options);

// Why a new message is not relayed: a notice Discord writes itself (a pin, a call, a member
// joining), or a message with nothing to show whatever the options; nothing when it shows
// something. Pure.
std::optional<std::string> discordNotShown(const platform::DiscordMessageRecord& message);

} // namespace velmora
