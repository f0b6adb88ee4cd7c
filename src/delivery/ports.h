#pragma once

#include "platform/base/result.h"
#include "platform/telegram/telegram_types.h"
#include "src/delivery/downloaded_file.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

// The operations the router composes relays from. The bridge's parts implement them; unit
// tests put fakes in their place. All are safe to call from several threads.

class MediaFetching {
public:
    virtual ~MediaFetching() = default;
    // Fetches one URL into a temporary file the entry owns. The error's text is the reason
    // alone ("HTTP 404 Not Found", "larger than the 10 MiB Discord upload limit"), without the
    // URL, so that it can be shown to users; the failure is logged with the URL.
    virtual Result<DownloadedFile> Fetch(const std::string& url, MediaDestination destination) = 0;
    // Every URL through Fetch, all or nothing: a failure removes the files fetched before it.
    Result<std::vector<DownloadedFile>> DownloadFiles(const std::vector<std::string>& urls,
                                                      MediaDestination destination);
    // The destination's upload limit in bytes.
    virtual std::uint64_t UploadLimit(MediaDestination destination) const = 0;
};

class DiscordPosting {
public:
    virtual ~DiscordPosting() = default;
    // One post per piece of at most 2,000 code points; the token is redacted first. nonce (empty
    // for a fresh one) is the first piece's, pieceNonce() the others'. Stops at the first refusal.
    virtual Error SendToDiscord(const std::string& channelID, const std::string& text,
                                std::size_t headLength, const std::string& nonce) = 0;
    // One post with every file and the first piece; filesPosted tells whether it was created.
    virtual Error SendFilesToDiscord(const std::string& channelID,
                                     const std::vector<DownloadedFile>& files,
                                     const std::string& content, std::size_t headLength,
                                     const std::string& nonce, bool* filesPosted) = 0;
};

class TelegramSending {
public:
    virtual ~TelegramSending() = default;
    // sendMessage per piece; an error of kind Interrupted means the refused piece may have
    // arrived. entities (set: RELAY_FORMATTING) go with the pieces they fall in.
    virtual Error
    SendToTelegram(std::int64_t chatID, const std::string& text, std::size_t headLength,
                   const std::vector<platform::telegramMessageEntity>* entities = nullptr) = 0;
    // One message per file, the caption on the first; sentCount receives how many went.
    virtual Error SendFilesToTelegram(
        std::int64_t chatID, const std::vector<DownloadedFile>& files, const std::string& caption,
        std::size_t* sentCount,
        const std::vector<platform::telegramMessageEntity>* captionEntities = nullptr) = 0;
};

} // namespace velmora
