#pragma once

#include "platform/telegram/telegram_types.h"

#include <string>
#include <string_view>

namespace velmora {

// What a reaction becomes on the other side. Pure; safe to call from several threads.
struct CrossReaction {
    enum class Verdict {
        Carried,    // Emoji is the form the other side takes
        Custom,     // a server's or a pack's own emoji: the other side cannot show it
        Disallowed, // an emoji Telegram does not offer as a reaction
        Unsupported // a Telegram reaction of another type (paid)
    };
    Verdict What = Verdict::Unsupported;
    std::string Emoji;
    bool operator==(const CrossReaction&) const = default;
};

// A Discord reaction (its emoji's id, set for a custom one, and name) as a Telegram reaction:
// one of the emoji Telegram offers, in Telegram's own spelling; selectors and skin tones aside,
// so the Discord spelling and every skin tone of an offered emoji match it.
CrossReaction telegramReactionFor(std::string_view emojiID, std::string_view emojiName);

// A Telegram reaction as a Discord one: an emoji as Discord names it (with the selector Discord
// spells the few that Telegram writes without one).
CrossReaction discordReactionFor(const platform::telegramReactionType& reaction);

} // namespace velmora
