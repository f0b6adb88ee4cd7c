#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// One attachment of a message as its listener saw it: where to fetch it and, for Telegram files,
// what it is, so that one that cannot be carried can be named instead of linked.
struct MediaItem {
    std::string Url;      // empty when it could not be resolved (see Problem)
    std::string Kind;     // "photo", "document", "video", "audio", "voice", "animation"; empty
                          // for a Discord attachment
    std::string FileName; // as the sender's service named it; may be empty
    std::optional<std::uint64_t> Size; // bytes, when the service said
    std::string Problem;               // why there is no Url
};

// The URLs of the items that have one, in order.
std::vector<std::string> mediaUrls(const std::vector<MediaItem>& items);

// "[document report.pdf, 52.3 MiB: why]": how a file that cannot be carried is named in a text.
std::string mediaNote(const MediaItem& item, const std::string& why);

// "52.3 MiB", "900 KiB", "12 B".
std::string sizeText(std::uint64_t bytes);

} // namespace velmora
