#pragma once

#include "platform/telegram/telegram_types.h"

#include <optional>
#include <string>

namespace velmora {

// The sender label: "unknown" without a sender, else the first name, then a space and the
// username when there is one.
std::string userInfo(const std::optional<platform::telegramUser>& from);

} // namespace velmora
