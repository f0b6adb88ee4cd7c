#include "src/relay/emoji.h"

#include "platform/base/text.h"

namespace velmora {

namespace {

bool isIgnoredModifier(char32_t codePoint) {
    return codePoint == 0xFE0E || codePoint == 0xFE0F ||
           (codePoint >= 0x1F3FB && codePoint <= 0x1F3FF);
}

} // namespace

std::string normalizeEmoji(std::string_view value) {
    // Trim first: a space before a dropped selector is inside the value and stays.
    const std::string trimmed = text::TrimSpace(value);
    std::string out;
    out.reserve(trimmed.size());
    std::string_view rest = trimmed;
    while (!rest.empty()) {
        const text::Decoded decoded = text::DecodeUtf8(rest);
        if (!isIgnoredModifier(decoded.codePoint)) {
            text::AppendUtf8(out, decoded.codePoint);
        }
        rest.remove_prefix(decoded.length);
    }
    return out;
}

} // namespace velmora
