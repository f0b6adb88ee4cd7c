#include "src/telegram_listener/payload.h"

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
        if (auto url = getFileURL(item->FileID))
            media.push_back(std::move(*url));
    }
    // The caption of a media message is not relayed.
    return {message->Text, std::move(media)};
}

} // namespace velmora
