#include "src/telegram_poller/payload.h"

#include "src/telegram_poller/sticker_media.h"
#include "src/telegram_poller/telegram_poller.h"

#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/telegram/telegram_file_path.h"
#include "src/formatting/entities_to_markdown.h"

namespace velmora {

std::string userInfo(const std::optional<platform::telegramUser>& from) {
    if (!from)
        return "unknown";
    std::string label = from->FirstName;
    if (!from->Username.empty())
        label += " " + from->Username;
    return label;
}

std::pair<std::string, std::vector<MediaItem>>
TelegramPoller::telegramMessagePayload(const platform::telegramMessage* message) {
    if (!message)
        return {};
    auto getFileURL = [this](const std::string& fileID) -> Result<std::string> {
        auto path = sender_.GetFilePath(fileID);
        if (!path)
            return path.error();
        // An answer without a usable path resolves nothing, like a failed getFile.
        if (!platform::IsTelegramFilePath(*path))
            return Error::Fail("getFile: unusable file_path " + text::Quote(*path));
        return telegram_->FileUrl(*path);
    };

    std::vector<std::pair<const char*, const platform::telegramFile*>> items;
    if (!message->Photo.empty())
        items.emplace_back("photo", &message->Photo.back()); // the largest size
    const std::pair<const char*, const std::optional<platform::telegramFile>*> kinds[] = {
        {"document", &message->Document},
        {"video", &message->Video},
        {"audio", &message->Audio},
        {"voice", &message->Voice},
        {"animation", &message->Animation}};
    for (const auto& [kind, item] : kinds) {
        if (*item)
            items.emplace_back(kind, &**item);
    }
    if (settings_.RelayStickers) {
        for (const TelegramFileChoice& choice : stickerMedia(*message))
            items.emplace_back(choice.Kind, choice.File);
    }
    std::vector<MediaItem> media;
    for (const auto& [kind, file] : items) {
        // An item that cannot be resolved is left out; the message still goes with its text.
        auto url = getFileURL(file->FileID);
        if (!url) {
            log::Warnf("[Telegram] file {} of message {} left out: {}", file->FileID,
                       message->MessageID, url.error().Text());
            continue;
        }
        media.push_back({std::move(*url), kind, file->FileName, file->FileSize, ""});
    }
    // The caption of a media message is not relayed.
    if (settings_.RelayFormatting)
        return {EntitiesToMarkdown({message->Text, message->Entities}), std::move(media)};
    return {message->Text, std::move(media)};
}

} // namespace velmora
