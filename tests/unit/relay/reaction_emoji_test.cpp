#include "src/relay/reaction_emoji.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

using Verdict = CrossReaction::Verdict;

struct TowardsTelegram {
    const char* name;
    std::string emojiID;
    std::string emojiName;
    CrossReaction expected;
};

// A Discord reaction becomes one of the emoji Telegram offers, spelled as Telegram spells it.
const TowardsTelegram kTowardsTelegram[] = {
    {"offered as it is", "", "👍", {Verdict::Carried, "👍"}},
    {"Discord's selector dropped", "", "\u2764\uFE0F", {Verdict::Carried, "\u2764"}},
    {"a skin tone is the emoji", "", "👍🏾", {Verdict::Carried, "👍"}},
    {"a sequence with its selector",
     "",
     "\u2764\uFE0F\u200D🔥",
     {Verdict::Carried, "\u2764\u200D🔥"}},
    {"a gendered sequence", "", "🤷\u200D\u2640\uFE0F", {Verdict::Carried, "🤷\u200D\u2640"}},
    {"not offered", "", "🦀", {Verdict::Disallowed, "🦀"}},
    {"part of an offered sequence only", "", "🔥\u200D", {Verdict::Disallowed, "🔥\u200D"}},
    {"a selector alone", "", "\uFE0F", {Verdict::Disallowed, "\uFE0F"}},
    {"empty", "", "", {Verdict::Disallowed, ""}},
    {"custom, whatever its name", "1400000000000000001", "thumbsup", {Verdict::Custom, "thumbsup"}},
    {"custom named like an offered one", "1400000000000000002", "👍", {Verdict::Custom, "👍"}},
};

TEST(ReactionEmoji, DiscordReactionsBecomeTheEmojiTelegramOffers) {
    for (const TowardsTelegram& c : kTowardsTelegram) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(telegramReactionFor(c.emojiID, c.emojiName), c.expected);
    }
}

struct TowardsDiscord {
    const char* name;
    platform::telegramReactionType reaction;
    CrossReaction expected;
};

// A Telegram reaction goes to Discord by its emoji, with the selector Discord's names carry.
const TowardsDiscord kTowardsDiscord[] = {
    {"an emoji as it is", {"emoji", "🔥", ""}, {Verdict::Carried, "🔥"}},
    {"the heart gains its selector", {"emoji", "\u2764", ""}, {Verdict::Carried, "\u2764\uFE0F"}},
    {"the burning heart too",
     {"emoji", "\u2764\u200D🔥", ""},
     {Verdict::Carried, "\u2764\uFE0F\u200D🔥"}},
    {"the writing hand too", {"emoji", "\u270D", ""}, {Verdict::Carried, "\u270D\uFE0F"}},
    {"a custom emoji", {"custom_emoji", "", "5368"}, {Verdict::Custom, "custom_emoji:5368"}},
    {"a paid reaction", {"paid", "", ""}, {Verdict::Unsupported, "paid"}},
    {"an emoji type without its emoji", {"emoji", "", ""}, {Verdict::Unsupported, "emoji"}},
};

TEST(ReactionEmoji, TelegramReactionsBecomeDiscordEmoji) {
    for (const TowardsDiscord& c : kTowardsDiscord) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(discordReactionFor(c.reaction), c.expected);
    }
}

} // namespace
} // namespace velmora
