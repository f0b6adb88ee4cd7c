#include "src/telegram_poller/reactions.h"

#include <string_view>
#include <unordered_set>

namespace velmora {
namespace {

constexpr std::string_view kEmojiType = "emoji";
constexpr std::string_view kCustomEmojiType = "custom_emoji";

} // namespace

std::string reactionKey(const platform::telegramReactionType& reaction) {
    if (reaction.Type == kEmojiType) {
        return "emoji:" + reaction.Emoji;
    }
    if (reaction.Type == kCustomEmojiType) {
        return "custom_emoji:" + reaction.CustomEmojiID;
    }
    return reaction.Type;
}

std::string reactionDisplayValue(const platform::telegramReactionType& reaction) {
    if (reaction.Type == kEmojiType && !reaction.Emoji.empty()) {
        return reaction.Emoji;
    }
    if (reaction.Type == kCustomEmojiType && !reaction.CustomEmojiID.empty()) {
        return "custom_emoji:" + reaction.CustomEmojiID;
    }
    return reaction.Type;
}

std::vector<std::string>
addedReactions(const std::vector<platform::telegramReactionType>& oldList,
               const std::vector<platform::telegramReactionType>& newList) {
    std::unordered_set<std::string> oldKeys;
    for (const auto& reaction : oldList) {
        oldKeys.insert(reactionKey(reaction));
    }
    std::vector<std::string> added;
    for (const auto& reaction : newList) {
        if (!oldKeys.contains(reactionKey(reaction))) {
            added.push_back(reactionDisplayValue(reaction));
        }
    }
    return added;
}

std::string formatTelegramReactions(const std::vector<platform::telegramReactionType>& reactions) {
    std::string out = "[";
    for (std::size_t i = 0; i < reactions.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += reactionKey(reactions[i]);
        out += '=';
        out += reactionDisplayValue(reactions[i]);
    }
    out += ']';
    return out;
}

} // namespace velmora
