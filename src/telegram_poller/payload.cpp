#include "src/telegram_poller/payload.h"

#include "src/telegram_poller/telegram_poller.h"

#include "platform/base/log.h"

namespace velmora {

std::string userInfo(const std::optional<platform::telegramUser>& from) {
    if (!from)
        return "unknown";
    std::string label = from->FirstName;
    if (!from->Username.empty())
        label += " " + from->Username;
    return label;
}

namespace {

// A path segment that names the current or the parent directory once "%2e" escapes are decoded,
// as servers normalise them.
bool isDotSegment(std::string_view segment) {
    std::size_t dots = 0;
    while (!segment.empty() && dots < 3) {
        if (segment.front() == '.') {
            segment.remove_prefix(1);
        } else if (segment.size() >= 3 && segment[0] == '%' && segment[1] == '2' &&
                   (segment[2] == 'e' || segment[2] == 'E')) {
            segment.remove_prefix(3);
        } else {
            return false;
        }
        ++dots;
    }
    return segment.empty() && (dots == 1 || dots == 2);
}

} // namespace

bool isTelegramFilePath(std::string_view path) {
    if (path.empty() || path.front() == '/')
        return false;
    for (unsigned char c : path) {
        if (c <= 0x20 || c == 0x7f || c == '?' || c == '#' || c == '\\')
            return false;
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        std::string_view segment = path.substr(start, slash - start);
        if (isDotSegment(segment))
            return false;
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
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
        if (!isTelegramFilePath(*path))
            return Error::Fail("getFile: unusable file_path");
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
    std::vector<MediaItem> media;
    for (const auto& [kind, file] : items) {
        // An item that cannot be resolved is left out; the message still goes with its text.
        auto url = getFileURL(file->FileID);
        if (!url) {
            log::Warnf("[Telegram] {} of message {} left out: {}", kind, message->MessageID,
                       url.error().Text());
            continue;
        }
        media.push_back({std::move(*url), kind, file->FileName, file->FileSize, ""});
    }
    // The caption of a media message is not relayed.
    return {message->Text, std::move(media)};
}

} // namespace velmora
