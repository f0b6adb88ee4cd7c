#include "src/telegram_poller/sticker_media.h"

#include <string_view>

namespace velmora {

std::vector<TelegramFileChoice> stickerMedia(const platform::telegramMessage& message) {
    std::vector<TelegramFileChoice> choices;
    if (const auto& sticker = message.Sticker) {
        const bool moving = sticker->IsAnimated || sticker->IsVideo;
        const bool hasThumbnail = sticker->Thumbnail && !sticker->Thumbnail->FileID.empty();
        const platform::telegramFile& file =
            moving && hasThumbnail ? *sticker->Thumbnail : sticker->File;
        if (!file.FileID.empty())
            choices.push_back({"sticker", &file});
    }
    if (message.VideoNote && !message.VideoNote->FileID.empty())
        choices.push_back({"video_note", &*message.VideoNote});
    return choices;
}

CarriedFiles carriedFiles(const platform::telegramMessage& message, bool relayStickers) {
    CarriedFiles carried;
    if (!relayStickers)
        return carried;
    for (const TelegramFileChoice& choice : stickerMedia(message)) {
        const std::string_view kind = choice.Kind;
        carried.Sticker = carried.Sticker || kind == "sticker";
        carried.VideoNote = carried.VideoNote || kind == "video_note";
    }
    return carried;
}

} // namespace velmora
