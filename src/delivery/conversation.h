#pragma once

#include "platform/telegram/telegram_types.h"
#include "src/delivery/media_item.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The message map's keys: a message on either side.
inline std::string telegramMessageKey(std::int64_t chatID, std::int64_t messageID) {
    return "tg:" + std::to_string(chatID) + ":" + std::to_string(messageID);
}
inline std::string discordMessageKey(std::string_view messageID) {
    return "ds:" + std::string(messageID);
}

// The message a relayed one answers: its key in the message map ("tg:<chat>:<id>",
// "ds:<id>"), and its sender and text as the reply's own payload gives them, quoted when the
// map does not know it.
struct ReplyQuote {
    std::string Key;
    std::string Sender;
    std::string Text;
    bool operator==(const ReplyQuote&) const = default;
};

// A Telegram message, new or edited, with what edits and replies need.
struct TelegramIncoming {
    std::string Text; // Discord markdown when Markdown is set, else plain
    std::string Sender;
    std::vector<MediaItem> Media; // empty for an edit: only the text is carried
    std::int64_t MessageID = 0;
    std::int64_t ChatID = 0;
    std::int64_t UpdateID = 0;
    bool Edited = false;
    std::optional<ReplyQuote> Reply;
    std::string MediaGroupID; // set for a member of an album
    // An album gathered into one message: every member's id, the first (MessageID) included,
    // in order; empty for a single message.
    std::vector<std::int64_t> AlbumMessageIDs{};
    std::string ChatTitle; // a group's title; empty for a private chat
    bool Markdown = false;
    // Set while routes differ in formatting: the text in the other form (plain when Text is
    // markdown), so that each route takes the one it asks for.
    std::optional<std::string> OtherForm{};
};

// The text of a message in the form asked for: markdown or plain. Without the other form,
// the one there is.
inline const std::string& TextIn(const std::string& text, bool textMarkdown,
                                 const std::optional<std::string>& otherForm, bool markdown) {
    return markdown != textMarkdown && otherForm ? *otherForm : text;
}
inline const std::string& TextIn(const TelegramIncoming& message, bool markdown) {
    return TextIn(message.Text, message.Markdown, message.OtherForm, markdown);
}

// A change of reactions on a Telegram message (RELAY_REACTIONS): one actor's old and new ones,
// or with Totals the anonymous reactions' totals as they are now.
struct TelegramReactionChange {
    std::int64_t ChatID = 0;
    std::int64_t MessageID = 0;
    std::int64_t UpdateID = 0;
    std::string Actor; // "user:<id>", "chat:<id>"; empty with Totals
    std::vector<platform::telegramReactionType> Old;
    std::vector<platform::telegramReactionType> New;
    std::optional<std::vector<platform::telegramReactionCount>> Totals;
};

} // namespace velmora
