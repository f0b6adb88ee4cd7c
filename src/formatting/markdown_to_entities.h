#pragma once

#include "src/formatting/formatted_text.h"

#include <string_view>

namespace velmora {

// The text a Discord message shows, with its formatting as Telegram entities: **bold**, *italic*
// and _italic_, __underline__, ~~strikethrough~~, ||spoiler||, `code`, ```language
// code blocks``` and masked links [text](http...) as Discord reads them; the markers are taken
// out and an escaped character (\*) stays as the character. Everything else (headings, lists,
// quotes, mentions) stays as written. Nesting deeper than a few levels is left unformatted.
// Pure; safe to call from several threads.
FormattedText MarkdownToEntities(std::string_view markdown);

// prefix (plain) and the text a Discord message shows: with formatting, markdown's markers taken
// out and its formatting as entities counted from the start of prefix; without, the markdown as
// it is and no entities.
FormattedText FormattedForTelegram(bool formatting, std::string_view prefix,
                                   std::string_view markdown);

} // namespace velmora
