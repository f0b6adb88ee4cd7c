#pragma once

#include <string>
#include <string_view>

namespace velmora {

// The comparison form of a reaction or emoji: surrounding Unicode white space removed, then the
// variation selectors U+FE0E/U+FE0F and the skin-tone modifiers U+1F3FB..U+1F3FF dropped, so the
// writing hand with or without a selector or skin tone compares equal. Bytes that are not
// well-formed UTF-8 become U+FFFD, so the result is always well-formed. Pure; safe to call from
// several threads.
std::string normalizeEmoji(std::string_view value);

} // namespace velmora
