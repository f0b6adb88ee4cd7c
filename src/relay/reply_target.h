#pragma once

#include "src/delivery/conversation.h"
#include "src/delivery/ports.h"
#include "src/delivery/telegram_chat_id.h"
#include "src/message_map/message_map.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

// Where a reply goes on the other side: the message to answer there, or the quote line that
// heads the text when the map knows no copy of the original (or the poster cannot answer).
struct ReplyTarget {
    std::string Discord;       // a Discord message id to answer
    std::int64_t Telegram = 0; // a Telegram message id (in the configured chat) to answer
    std::string Head;          // "> Name: start…\n", or empty
};

// With routes a source has one mapping per destination: its key then ends with this and the
// destination's name ("tg:<chat>:<id>@discord:<channel>").
inline constexpr std::string_view kMapKeyDestination = "@";
// The key without its destination.
std::string_view messageKeyOf(std::string_view key);

// The target of a relay's reply (none without one). answerable false: the poster cannot answer
// a message (the webhook), so it quotes. answerCopies false: an original found as a copy made
// here may be in another channel than the one posted to, so it is quoted. map may be null.
ReplyTarget replyTarget(const std::optional<ReplyQuote>& reply, const MessageMap* map,
                        const std::optional<TelegramChatID>& chat, bool towardsDiscord,
                        bool answerable = true, bool answerCopies = true);

// A map key's message on its side: "ds:<id>" gives <id> (empty for another key),
// "tg:<chat>:<id>" chat and id.
std::string discordID(std::string_view key);
std::optional<std::pair<std::int64_t, std::int64_t>> telegramIDs(std::string_view key);

// The map's copies of the posts made, in order.
std::vector<MappedCopy> discordCopies(const std::vector<DiscordPost>& posts);
std::vector<MappedCopy> telegramCopies(std::int64_t chatID, const std::vector<TelegramPost>& made);

} // namespace velmora
