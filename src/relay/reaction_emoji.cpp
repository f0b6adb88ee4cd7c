#include "src/relay/reaction_emoji.h"

#include "src/relay/emoji.h"

#include <array>
#include <utility>

namespace velmora {
namespace {

// The emoji a bot may set as a reaction (the Bot API's ReactionTypeEmoji), as Telegram spells
// them.
constexpr std::array<std::string_view, 73> kTelegramReactions = {
    "👍",    "👎",          "❤",    "🔥",    "🥰",        "👏", "😁",    "🤔", "🤯", "😱",
    "🤬", "😢",          "🎉",    "🤩", "🤮",        "💩", "🙏",    "👌",    "🕊", "🤡",
    "🥱", "🥴",       "😍",    "🐳",    "❤‍🔥",  "🌚", "🌭", "💯",    "🤣", "⚡",
    "🍌",    "🏆",          "💔",    "🤨", "😐",           "🍓", "🍾", "💋",    "🖕", "😈",
    "😴",    "😭",          "🤓", "👻",    "👨‍💻", "👀", "🎃",    "🙈",    "😇",    "😨",
    "🤝", "✍",          "🤗", "🫡", "🎅",           "🎄", "☃",    "💅",    "🤪", "🗿",
    "🆒",    "💘",          "🙉",    "🦄", "😘",           "💊", "🙊",    "😎",    "👾",    "🤷‍♂",
    "🤷", "🤷‍♀", "😡",
};

// Those Telegram writes without the selector Discord's names carry.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kDiscordSpellings = {{
    {"❤", "❤️"},
    {"❤‍🔥", "❤️‍🔥"},
    {"🕊", "🕊️"},
    {"✍", "✍️"},
    {"☃", "☃️"},
    {"🤷‍♂", "🤷‍♂️"},
    {"🤷‍♀", "🤷‍♀️"},
}};

} // namespace

CrossReaction telegramReactionFor(std::string_view emojiID, std::string_view emojiName) {
    if (!emojiID.empty())
        return {CrossReaction::Verdict::Custom, std::string(emojiName)};
    const std::string wanted = normalizeEmoji(emojiName);
    for (std::string_view offered : kTelegramReactions) {
        if (!wanted.empty() && normalizeEmoji(offered) == wanted)
            return {CrossReaction::Verdict::Carried, std::string(offered)};
    }
    return {CrossReaction::Verdict::Disallowed, std::string(emojiName)};
}

CrossReaction discordReactionFor(const platform::telegramReactionType& reaction) {
    if (reaction.Type == "custom_emoji")
        return {CrossReaction::Verdict::Custom, "custom_emoji:" + reaction.CustomEmojiID};
    if (reaction.Type != "emoji" || reaction.Emoji.empty())
        return {CrossReaction::Verdict::Unsupported, reaction.Type};
    for (const auto& [telegram, discord] : kDiscordSpellings) {
        if (reaction.Emoji == telegram)
            return {CrossReaction::Verdict::Carried, std::string(discord)};
    }
    return {CrossReaction::Verdict::Carried, reaction.Emoji};
}

} // namespace velmora
