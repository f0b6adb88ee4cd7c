#pragma once

#include "platform/telegram/telegram_types.h"

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The sender label: "unknown" without a sender, else the first name, then a space and the
// username when there is one.
std::string userInfo(const std::optional<platform::telegramUser>& from);

// Whether a getFile file_path can be appended to the file download address as it stands: not
// empty, no "." or ".." segment (percent-encoded ones included), no query, fragment, backslash,
// white space or control character, and not starting with "/". Anything else could point the
// download at another address on the Bot API host (a method call, say) whose answer would then
// be posted as a file.
bool isTelegramFilePath(std::string_view path);

} // namespace velmora
