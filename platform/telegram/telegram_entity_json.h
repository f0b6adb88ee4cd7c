#pragma once

#include "platform/telegram/telegram_types.h"

#include <string>
#include <vector>

namespace velmora::platform {

// The Bot API's "entities" (or "caption_entities") parameter: a JSON array of MessageEntity
// objects, url and language given only when set. Pure; safe to call from several threads.
std::string EncodeEntities(const std::vector<telegramMessageEntity>& entities);

} // namespace velmora::platform
