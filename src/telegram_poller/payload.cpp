#include "src/telegram_poller/payload.h"

#include "src/telegram_poller/sticker_media.h"
#include "src/telegram_poller/telegram_poller.h"

#include "src/formatting/entities_to_markdown.h"
#include "src/telegram_poller/message_forms.h"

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
TelegramPoller::telegramMessagePayload(const platform::telegramMessage* message) const {
    if (!message)
        return {};
    // The caption of a media message is not relayed.
    return {telegramMessageText(*message, carriedFiles(*message, settings_.RelayStickers),
                                settings_.RelayFormatting),
            messageMedia(*message)};
}

std::string TelegramPoller::textAs(const platform::telegramMessage& message, bool markdown) const {
    std::string text =
        telegramMessageText(message, carriedFiles(message, settings_.RelayStickers), markdown);
    // An album's captions are its text.
    if (!message.MediaGroupID.empty() && text.empty())
        text = markdown ? EntitiesToMarkdown({message.Caption, message.CaptionEntities})
                        : message.Caption;
    return text;
}

std::vector<MediaItem>
TelegramPoller::messageMedia(const platform::telegramMessage& message) const {
    std::vector<std::pair<const char*, const platform::telegramFile*>> items;
    if (!message.Photo.empty())
        items.emplace_back("photo", &message.Photo.back()); // the largest size
    const std::pair<const char*, const std::optional<platform::telegramFile>*> kinds[] = {
        {"document", &message.Document},
        {"video", &message.Video},
        {"audio", &message.Audio},
        {"voice", &message.Voice},
        {"animation", &message.Animation}};
    for (const auto& [kind, item] : kinds) {
        if (*item)
            items.emplace_back(kind, &**item);
    }
    if (settings_.RelayStickers) {
        for (const TelegramFileChoice& choice : stickerMedia(message))
            items.emplace_back(choice.Kind, choice.File);
    }
    // Kept by file_id: the link is asked for when the item is delivered, off the poller's thread.
    std::vector<MediaItem> media;
    media.reserve(items.size());
    for (const auto& [kind, file] : items) {
        media.push_back(
            {"", kind, file->FileName, file->FileSize, "", file->FileID, message.MessageID});
    }
    return media;
}

} // namespace velmora
