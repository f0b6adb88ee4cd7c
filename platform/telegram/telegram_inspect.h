#pragma once

#include "platform/base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// Records for a configuration check, decoded from the "result" of the Bot API method of the same
// name. Each decoder fails on a result that is not the JSON object it expects.

struct TelegramBotInfo {
    std::int64_t ID = 0;
    std::string FirstName;
    std::string Username;
    // false: privacy mode is on; none when the answer does not say.
    std::optional<bool> CanReadAllGroupMessages;
};

struct TelegramChatInfo {
    std::string Type;  // "private", "group", "supergroup", "channel"
    std::string Title; // the title, or for a private chat the person's name
};

// getMe
Result<TelegramBotInfo> DecodeBotInfo(std::string_view result);
// getChat
Result<TelegramChatInfo> DecodeChatInfo(std::string_view result);
// getChatMember: the member's status ("creator", "administrator", "member", "left", ...).
Result<std::string> DecodeChatMemberStatus(std::string_view result);
// getChatMember: an administrator's can_delete_messages; false when the answer does not say.
bool DecodeCanDeleteMessages(std::string_view result);

} // namespace velmora::platform
