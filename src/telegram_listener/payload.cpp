#include "src/telegram_listener/payload.h"

#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/telegram/telegram_file_path.h"
#include "src/bridge/bridge.h"

namespace velmora {

std::string userInfo(const std::optional<platform::telegramUser>& from) {
    if (!from)
        return "unknown";
    std::string label = from->FirstName;
    if (!from->Username.empty())
        label += " " + from->Username;
    return label;
}

std::pair<std::string, std::vector<std::string>>
Bridge::telegramMessagePayload(const platform::telegramMessage* message) {
    if (!message)
        return {};
    auto getFileURL = [this](const std::string& fileID) -> Result<std::string> {
        auto path = getFilePath(fileID);
        if (!path)
            return path.error();
        // An answer without a usable path resolves nothing, like a failed getFile.
        if (!platform::IsTelegramFilePath(*path))
            return Error::Fail("getFile: unusable file_path " + text::Quote(*path));
        return Telegram->FileUrl(*path);
    };

    std::vector<const platform::telegramFile*> items;
    if (!message->Photo.empty())
        items.push_back(&message->Photo.back()); // the largest size
    for (const auto* item : {&message->Document, &message->Video, &message->Audio, &message->Voice,
                             &message->Animation}) {
        if (*item)
            items.push_back(&**item);
    }
    std::vector<std::string> media;
    for (const auto* item : items) {
        // An item that cannot be resolved is left out; the message still goes with its text.
        auto url = getFileURL(item->FileID);
        if (url)
            media.push_back(std::move(*url));
        else
            log::Warnf("[Telegram] file {} of message {} left out: {}", item->FileID,
                       message->MessageID, url.error().Text());
    }
    // The caption of a media message is not relayed.
    return {message->Text, std::move(media)};
}

} // namespace velmora
