#pragma once

#include "src/delivery/conversation.h"
#include "src/delivery/media_item.h"
#include "src/delivery/telegram_chat_id.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmora {

// The relays, one kind per thing the bridge carries, each with what its delivery needs and
// nothing read by position: the state file keeps them through relay_codec.h. The conversation
// features (the message map, replies) add their optional parts to the same kinds: a relay
// with a Source is recorded in the map, one with a Reply answers or quotes.

// A Telegram message for the main channel.
struct TelegramMessageRelay {
    std::string Description;
    std::string Nonce; // its first post's; pieceNonce() the others'
    std::string Text;
    std::string Sender;
    std::vector<MediaItem> Media;
    std::string Source; // its key in the message map ("tg:<chat>:<id>"); empty: not mapped
    std::optional<ReplyQuote> Reply;
    // An album: the keys of its other messages, each mapped to the same posts as Source.
    std::vector<std::string> Members{};
    std::int64_t ChatID = 0; // its chat, which picks its route's options; 0 in older rows
    bool operator==(const TelegramMessageRelay&) const = default;
};

// The notice of a reaction to the main channel.
struct ReactionNoticeRelay {
    std::string Description;
    std::string Nonce;
    bool operator==(const ReactionNoticeRelay&) const = default;
};

// A cached Telegram message posted again in the reaction channel, by a trigger reaction.
struct DuplicateRelay {
    std::string Description;
    std::string Nonce;
    std::string Text;
    std::string Sender;
    std::vector<MediaItem> Media;
    std::int64_t ChatID = 0; // the original's, for the log
    std::int64_t MessageID = 0;
    std::string Reaction;
    bool operator==(const DuplicateRelay&) const = default;
};

// An edit of a relayed Telegram message: its posts on the main channel edited to match.
struct TelegramEditRelay {
    std::string Description;
    std::string Nonce; // of the posts it adds
    std::string Text;
    std::string Sender;
    std::string Source; // the edited message's key in the map
    std::optional<ReplyQuote> Reply;
    bool operator==(const TelegramEditRelay&) const = default;
};

// A Discord message for the Telegram chat.
struct DiscordMessageRelay {
    std::string Description;
    TelegramChatID Chat;
    std::string Text;
    std::string Sender;
    std::vector<std::string> Media; // attachment URLs, in order
    std::string Source;             // its key in the map ("ds:<id>"); empty: not mapped
    std::optional<ReplyQuote> Reply;
    std::string Channel{}; // its channel, which picks its route's options; empty in older rows
    bool operator==(const DiscordMessageRelay&) const = default;
};

// An edit of a relayed Discord message: its copies in the Telegram chat edited to match.
struct DiscordEditRelay {
    std::string Description;
    TelegramChatID Chat;
    std::string Text;
    std::string Sender;
    std::vector<std::string> Media; // as the message still holds them
    std::string Source;
    std::optional<ReplyQuote> Reply;
    std::string Channel{}; // as DiscordMessageRelay's
    bool operator==(const DiscordEditRelay&) const = default;
};

// A relayed Discord message deleted: its copies in the Telegram chat deleted.
struct DiscordDeletionRelay {
    std::string Description;
    TelegramChatID Chat;
    std::string Source;
    // A bulk deletion is one relay, so that what it says of ids never relayed is one line: the
    // sources of its messages, Source then empty.
    std::vector<std::string> Bulk{};
    bool operator==(const DiscordDeletionRelay&) const = default;
};

// Discord reactions on a relayed Telegram message (RELAY_REACTIONS): the bot's one reaction on
// the original set to Emoji, or taken away when Emoji is empty.
struct TelegramReactionRelay {
    std::string Description;
    TelegramChatID Chat;
    std::int64_t MessageID = 0;
    std::string Emoji;
    bool operator==(const TelegramReactionRelay&) const = default;
};

// A Telegram reaction on a relayed Discord message (RELAY_REACTIONS): the bot's own reaction
// with Emoji added to the original, or removed.
struct DiscordReactionRelay {
    std::string Description;
    std::string ChannelID;
    std::string MessageID;
    std::string Emoji;
    bool Add = true;
    bool operator==(const DiscordReactionRelay&) const = default;
};

using Relay = std::variant<TelegramMessageRelay, ReactionNoticeRelay, DuplicateRelay,
                           TelegramEditRelay, DiscordMessageRelay, DiscordEditRelay,
                           DiscordDeletionRelay, TelegramReactionRelay, DiscordReactionRelay>;

// For the log and the stop's "abandoned" line.
const std::string& descriptionOf(const Relay& relay);

// How a relay of a Discord message is named there: "<what>Discord message <id> from <sender>",
// the id left out when the event carried none.
std::string discordDescription(std::string_view what, const std::string& messageID,
                               const std::string& sender);

} // namespace velmora
