#include "src/delivery/media_item.h"

#include <fmt/core.h>

#include <algorithm>

namespace velmora {

bool awaitsLinks(const std::vector<MediaItem>& items) {
    return std::any_of(items.begin(), items.end(), [](const MediaItem& item) {
        return item.Url.empty() && !item.FileID.empty() && item.Problem.empty();
    });
}

std::vector<std::string> mediaUrls(const std::vector<MediaItem>& items) {
    std::vector<std::string> urls;
    for (const MediaItem& item : items) {
        if (!item.Url.empty())
            urls.push_back(item.Url);
    }
    return urls;
}

std::string sizeText(std::uint64_t bytes) {
    constexpr double kKiB = 1024.0;
    constexpr double kMiB = 1024.0 * 1024.0;
    if (bytes >= (1u << 20))
        return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / kMiB);
    if (bytes >= (1u << 10))
        return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / kKiB);
    return fmt::format("{} B", bytes);
}

std::string compositeText(const std::string& text, const std::vector<std::string>& media) {
    if (media.empty())
        return text;
    std::string msg = text;
    for (std::size_t i = 0; i < media.size(); ++i) {
        if (i > 0 || !text.empty())
            msg += "\n";
        msg += media[i];
    }
    return msg;
}

std::string mediaNote(const MediaItem& item, const std::string& why) {
    std::string what = item.Kind.empty() ? "file" : item.Kind;
    if (!item.FileName.empty())
        what += " " + item.FileName;
    if (item.Size)
        what += ", " + sizeText(*item.Size);
    return "[" + what + ": " + why + "]";
}

} // namespace velmora
