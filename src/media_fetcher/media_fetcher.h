#pragma once

#include "platform/base/temp_file.h"
#include "platform/http/http_client.h"
#include "platform/media/media_types.h"
#include "src/delivery/ports.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct MediaFetcherSettings {
    // Largest media file fetched for each receiving service (DISCORD_UPLOAD_LIMIT_MB,
    // TELEGRAM_UPLOAD_LIMIT_MB).
    std::uint64_t DiscordUploadLimitBytes = 0;
    std::uint64_t TelegramUploadLimitBytes = 0;
    // Where the files go; without it nothing is fetched.
    std::shared_ptr<const platform::TempFolder> Folder;
};

// Fetches media URLs into temporary files ("bridge_<number><ext>", mode 0600, in the bridge's
// temporary folder) that the returned
// entries own, so they are removed on every path; works out each one's display name and media
// type (header, extension table, content sniffing). Safe for concurrent use.
class MediaFetcher : public MediaFetching {
public:
    MediaFetcher(std::shared_ptr<platform::HttpClient> http, MediaFetcherSettings settings);
    ~MediaFetcher() override;
    MediaFetcher(const MediaFetcher&) = delete;
    MediaFetcher& operator=(const MediaFetcher&) = delete;

    // One URL; a file larger than the destination's upload limit fails. The failure is logged
    // with the URL; the error is the reason alone.
    Result<DownloadedFile> Fetch(const std::string& url, MediaDestination destination) override;
    std::uint64_t UploadLimit(MediaDestination destination) const override;

private:
    struct FetchedFile {
        std::string Name;
        platform::TempFile Temp;
        std::string Mime;
    };
    // The error names the URL, for the log line.
    Result<FetchedFile> downloadOne(const std::string& url, std::uint64_t limit);
    const platform::MediaTypeTable& mediaTypes();

    std::shared_ptr<platform::HttpClient> http_;
    const MediaFetcherSettings settings_;
    std::once_flag mediaTypesLoaded_;
    std::optional<platform::MediaTypeTable> mediaTypes_; // set once, by mediaTypes()
};

} // namespace velmora
