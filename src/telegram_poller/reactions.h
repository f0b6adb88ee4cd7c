#pragma once

#include "platform/telegram/telegram_types.h"

#include <string>
#include <vector>

namespace velmora {

// Pure functions over reaction records; type names and keys are compared byte for byte, with no
// emoji normalisation.

// Identity of a reaction: "emoji:" + emoji, "custom_emoji:" + ID (even when empty), or the type
// name for any other type.
std::string reactionKey(const platform::telegramReactionType& reaction);

// The form handed to reaction duplication: the emoji itself, "custom_emoji:" + ID, or the type
// name when the emoji or ID is empty or the type is unfamiliar.
std::string reactionDisplayValue(const platform::telegramReactionType& reaction);

// Display values of the entries of newList whose key is not among oldList's, in newList's order.
// Removed reactions never appear; repeats within newList are kept.
std::vector<std::string> addedReactions(const std::vector<platform::telegramReactionType>& oldList,
                                        const std::vector<platform::telegramReactionType>& newList);

// Diagnostic form: "[key=display, ...]", "[]" for an empty list.
std::string formatTelegramReactions(const std::vector<platform::telegramReactionType>& reactions);

} // namespace velmora
