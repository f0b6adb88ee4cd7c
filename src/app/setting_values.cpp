#include "src/app/setting_values.h"

#include "src/relay/emoji.h"

#include <cctype>
#include <string>

namespace velmora {

std::optional<bool> parseFlagValue(std::string_view value) {
    std::string lower(value);
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "0" || lower == "false" || lower == "no" || lower == "off")
        return false;
    if (lower == "1" || lower == "true" || lower == "yes" || lower == "on")
        return true;
    return std::nullopt;
}

// A trigger no reaction can match would make re-posts silently impossible.
Error checkTriggerValue(std::string_view value) {
    if (value == "custom_emoji:")
        return Error::Fail("custom_emoji: followed by the id of the custom emoji");
    if (normalizeEmoji(std::string(value)).empty()) {
        return Error::Fail("an emoji; nothing is left once variation selectors and skin tones are "
                           "ignored, so no reaction can match it");
    }
    return {};
}

} // namespace velmora
