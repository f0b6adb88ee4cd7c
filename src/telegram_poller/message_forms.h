#pragma once

#include "platform/telegram/telegram_types.h"

#include <optional>
#include <string>

namespace velmora {

// What of a message goes on as files, so that its form does not name it a second time.
struct CarriedFiles {
    bool Sticker = false;
    bool VideoNote = false;
};

// The plain text that stands for a message's kind on Discord, without the text it may also
// hold: a location's "📍 lat, lon" (with "(live)") and its OpenStreetMap link, a venue's title
// and address before it, a contact's "👤 name" and number, a poll's "📊 question" and
// "• option" lines (then a quiz's explanation), a dice's "🎲 4", "[sticker 😀]" and
// "[video note]" for files not carried, "[game: title]", "[invoice: title]", "[giveaway]",
// "[story]", "[paid media]" and "[checklist: title]". Empty for a message whose text and files
// say it all. Pure.
std::string telegramForm(const platform::telegramMessageForms& forms,
                         const platform::telegramSticker* sticker, bool videoNote,
                         CarriedFiles carried);

// "↪ forwarded from NAME" (a user's first and last name, the hidden user's name, the chat's or
// channel's title), "↪ forwarded" when no name is given; empty for a message not forwarded. Pure.
std::string forwardedFromLine(const std::optional<platform::telegramMessageOrigin>& origin);

// The text a message goes on with: the forward line, the form, then the message's own text (or,
// after a form, its caption), each on lines of their own. markdown: the text as Discord markdown
// made from its entities, the lines before it escaped. Pure.
std::string telegramMessageText(const platform::telegramMessage& message, CarriedFiles carried,
                                bool markdown);

// The plain text a reply quotes of the message it answers: its form, then its text (or caption).
std::string repliedMessageText(const platform::telegramRepliedMessage& replied);

} // namespace velmora
