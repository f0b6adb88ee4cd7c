#include "src/media_fetcher/media_fetcher.h"

#include "platform/base/log.h"
#include "platform/base/temp_file.h"
#include "platform/media/mime_sniff.h"
#include "src/media_fetcher/media_name.h"

#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora {
namespace {

constexpr int kMaxRedirects = 10;
constexpr std::size_t kSniffLength = 512;
constexpr std::string_view kOctetStream = "application/octet-stream";

// Streams a response body into a temporary file.
class FileSink : public platform::BodySink {
public:
    explicit FileSink(const platform::TempFile& file) : file_(file) {}
    Error Write(std::string_view chunk) override {
        while (!chunk.empty()) {
            ssize_t n = ::write(file_.Fd(), chunk.data(), chunk.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return Error::Fail(fmt::format("write {}: {}", file_.Path(), std::strerror(errno)));
            }
            chunk.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

private:
    const platform::TempFile& file_;
};

bool untyped(const std::string& type) {
    return type.empty() || type == kOctetStream;
}

std::string sniffFile(const std::string& path, std::string type) {
    platform::UniqueFd fd = platform::OpenForReading(path);
    if (!fd)
        return type;
    char head[kSniffLength];
    ssize_t n;
    do {
        n = ::read(fd.Get(), head, sizeof head);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return type;
    return platform::SniffContentType(std::string_view(head, static_cast<std::size_t>(n)));
}

// The reason of a failed download as users may see it: without the "GET \"<url>\": " the
// log line starts with (a Telegram URL holds the token).
Error userReason(const Error& error, const std::string& url, std::uint64_t limit,
                 MediaDestination destination) {
    const std::string prefix = "GET \"" + url + "\": ";
    const std::string& text = error.Text();
    if (text.starts_with("parse \""))
        return Error::Fail("unusable address", error.Kind());
    std::string reason = text.starts_with(prefix) ? text.substr(prefix.size()) : text;
    if (reason.find("above the limit of") != std::string::npos ||
        reason.find("grew past the limit of") != std::string::npos) {
        reason = fmt::format("larger than the {} MiB {} upload limit", limit >> 20,
                             destination == MediaDestination::Discord ? "Discord" : "Telegram");
    }
    return Error::Fail(reason, error.Kind());
}

} // namespace

std::uint64_t MediaFetcher::UploadLimit(MediaDestination destination) const {
    return destination == MediaDestination::Discord ? settings_.DiscordUploadLimitBytes
                                                    : settings_.TelegramUploadLimitBytes;
}

Result<DownloadedFile> MediaFetcher::Fetch(const std::string& url, MediaDestination destination) {
    const std::uint64_t limit = UploadLimit(destination);
    auto file = downloadOne(url, limit);
    if (!file) {
        // The router names the file or falls back to its link; this line says why.
        log::Warnf("[Bridge] media download failed: {}", file.error().Text());
        return userReason(file.error(), url, limit, destination);
    }
    DownloadedFile out{file->Name, file->Temp.Path(), file->Mime, std::nullopt};
    out.Owner.emplace(std::move(file->Temp));
    return out;
}

Result<MediaFetcher::FetchedFile> MediaFetcher::downloadOne(const std::string& url,
                                                            std::uint64_t limit) {
    auto name = mediaDisplayName(url);
    if (!name)
        return Error::Fail(fmt::format("parse \"{}\": {}", url, name.error().Text()));
    std::string ext = mediaExtension(*name);

    if (!settings_.Folder)
        return Error::Fail(fmt::format("GET \"{}\": no folder for temporary files", url));
    auto temp = platform::TempFile::Create(*settings_.Folder, "bridge_", ext);
    if (!temp)
        return Error::Fail(fmt::format("GET \"{}\": {}", url, temp.error().Text()));
    FileSink sink(*temp);
    platform::HttpRequest request;
    request.Url = url;
    request.MaxRedirects = kMaxRedirects;
    request.AcceptGzip = true;
    request.Sink = &sink;
    // The receiving service would refuse more; the file is then named in the text or linked.
    request.MaxBodyBytes = limit;
    auto response = http_->Perform(request);
    if (!response) {
        // A failed write names the file, not the URL.
        if (!response.error().Text().starts_with("GET ")) {
            return Error::Fail(fmt::format("GET \"{}\": {}", url, response.error().Text()),
                               response.error().Kind());
        }
        return response.error();
    }
    // An error page is not the user's file.
    if (response->Status < 200 || response->Status > 299) {
        return Error::Fail(
            fmt::format("GET \"{}\": HTTP {} {}", url, response->Status, response->Reason));
    }
    if (Error error = temp->Close())
        return Error::Fail(fmt::format("GET \"{}\": {}", url, error.Text()));

    std::string type = response->Header("Content-Type");
    if (untyped(type)) {
        std::string byExtension = mediaTypes().Lookup(ext);
        if (!byExtension.empty())
            type = byExtension;
    }
    if (untyped(type))
        type = sniffFile(temp->Path(), type);
    return FetchedFile{std::move(*name), std::move(*temp), std::move(type)};
}

MediaFetcher::MediaFetcher(std::shared_ptr<platform::HttpClient> http,
                           MediaFetcherSettings settings)
    : http_(std::move(http)), settings_(std::move(settings)) {}

MediaFetcher::~MediaFetcher() = default;

const platform::MediaTypeTable& MediaFetcher::mediaTypes() {
    // Read at the first download, not at start-up: a bridge that relays only text never needs
    // the host's media-type database in memory.
    std::call_once(mediaTypesLoaded_,
                   [this] { mediaTypes_.emplace(platform::MediaTypeTable::LoadFromHost()); });
    return *mediaTypes_;
}

} // namespace velmora
