#pragma once

#include "src/formatting/formatted_text.h"

#include <string>
#include <string_view>

namespace velmora {

// Discord markdown for a Telegram text and its entities. bold, italic, underline,
// strikethrough, spoiler, code, pre (with its language) and text_link (http and https only)
// become markdown; every other entity (url, mention, text_mention, hashtag...) stays plain text.
// Overlapping entities are closed and reopened where they cross; white space at an entity's
// edge is moved outside its markers (Discord's italic needs none there). Offsets past the end or
// inside a character are clamped, empty entities dropped, so any entity list is safe.
// Pure; safe to call from several threads.
std::string EntitiesToMarkdown(const FormattedText& text);

// text as Discord shows it literally: \ * _ ~ ` | [ ] < escaped everywhere (so no address in
// angle brackets, mention or timestamp forms either), # > - and "1." at the start of a line.
// URLs go as they are (Discord formats nothing inside them; an escape would break the link).
std::string EscapeMarkdown(std::string_view text);

// A reply's quote line ("> Name: start…\n") as markdown: the quote marker kept, the rest
// escaped. Anything else is escaped whole.
std::string EscapeMarkdownQuote(std::string_view line);

} // namespace velmora
