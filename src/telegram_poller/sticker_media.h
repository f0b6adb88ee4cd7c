#pragma once

#include "platform/telegram/telegram_types.h"
#include "src/telegram_poller/message_forms.h"

#include <vector>

namespace velmora {

// One file of a message to fetch, and the kind it is named by when it cannot be carried.
struct TelegramFileChoice {
    const char* Kind = ""; // "sticker", "video_note"
    const platform::telegramFile* File = nullptr;
};

// The files that stand for a sticker and a video note on Discord: a static sticker as it is
// (.webp); an animated (.tgs, which Discord cannot show) or video (.webm) sticker as its still
// thumbnail, or as the file when it has none; a video note as its video. Empty for a message
// with neither. The choices point into message.
std::vector<TelegramFileChoice> stickerMedia(const platform::telegramMessage& message);

// Which of the message's sticker and video note go as files: none unless relayStickers
// (RELAY_STICKERS), then those stickerMedia chooses a file for.
CarriedFiles carriedFiles(const platform::telegramMessage& message, bool relayStickers);

} // namespace velmora
