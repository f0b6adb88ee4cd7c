#pragma once

#include "platform/telegram/telegram_types.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// A text with Telegram's entities: offsets and lengths in UTF-16 code units, as the Bot API
// counts them (a character beyond U+FFFF counts two).
struct FormattedText {
    std::string Text;
    std::vector<platform::telegramMessageEntity> Entities;
};

// The UTF-16 units before each byte boundary of text: Units[b] for b in [0, text.size()]. A byte
// inside a UTF-8 sequence gets the units of the sequence's start; an ill-formed byte counts one.
std::vector<std::size_t> Utf16Offsets(std::string_view text);

// text[begin, end) (byte offsets on code point boundaries) with the entities that overlap it,
// clipped to it and counted from its start; entities left empty are dropped.
FormattedText SliceFormatted(const FormattedText& text, std::size_t begin, std::size_t end);

// prefix as plain text in front of text: the entities move by its length.
FormattedText PrependPlain(std::string_view prefix, FormattedText text);

// The length of the URL Discord links at the start of text ("http://" or "https://", then up to
// white space or '<', less trailing punctuation), 0 when none starts there. Discord formats
// nothing inside it.
std::size_t DiscordUrlLength(std::string_view text);

} // namespace velmora
