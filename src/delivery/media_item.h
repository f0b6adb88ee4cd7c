#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// One attachment of a message as its listener saw it: where to fetch it and, for Telegram files,
// what it is, so that one that cannot be carried can be named instead of linked.
struct MediaItem {
    // Empty for a Telegram file until it is delivered (see FileID), or when it could not be
    // resolved (see Problem).
    std::string Url;
    std::string Kind;     // "photo", "document", "video", "audio", "voice", "animation"; empty
                          // for a Discord attachment
    std::string FileName; // as the sender's service named it; may be empty
    std::optional<std::uint64_t> Size; // bytes, when the service said
    std::string Problem;               // why there is no Url
    // A Telegram file's file_id. Its link (getFile) is asked for at each delivery, as the relay
    // is prepared by its outbox: a link lasts about an hour, the file_id for good, so a cached
    // or stored message still carries its file days later, and polls never wait for getFile.
    std::string FileID{};
    std::int64_t MessageID = 0; // the Telegram message it came with, for the log
    bool operator==(const MediaItem&) const = default;
};

// Whether some Telegram file is still to be linked (getFile, at delivery).
bool awaitsLinks(const std::vector<MediaItem>& items);

// The URLs of the items that have one, in order.
std::vector<std::string> mediaUrls(const std::vector<MediaItem>& items);

// The text, then the media URLs on lines of their own (a line feed before them only when the
// text is not empty).
std::string compositeText(const std::string& text, const std::vector<std::string>& media);

// "[document report.pdf, 52.3 MiB: why]": how a file that cannot be carried is named in a text.
std::string mediaNote(const MediaItem& item, const std::string& why);

// "52.3 MiB", "900 KiB", "12 B".
std::string sizeText(std::uint64_t bytes);

} // namespace velmora
