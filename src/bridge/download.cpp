/*
 * Fetches the media of one message into temporary files, all or nothing. DownloadFiles picks the
 * size limit of the receiving service and has downloadOne stream each URL through a FileSink to
 * disk and settle its media type. Until the last download succeeds the files belong to the batch,
 * so a failure part-way removes those already fetched. After success they belong to the caller,
 * who ends their life with CleanupFiles.
 */
#include "src/bridge/bridge.h"

#include "platform/media/mime_sniff.h"
#include "platform/base/log.h"
#include "platform/base/temp_file.h"
#include "src/bridge/media_name.h"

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
        // write may take only part of the chunk, so the loop drops what was written and goes on
        // with the rest; a call interrupted by a signal is repeated with nothing dropped.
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

// The comparison is exact: the generic type followed by parameters counts as a known type.
bool untyped(const std::string& type) {
    return type.empty() || type == kOctetStream;
}

// Guesses the type from the first bytes of the file, at most 512. It is a last resort and cannot
// fail the download: a file that is empty or cannot be read keeps the type passed in.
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

} // namespace

Result<std::vector<DownloadedFile>> Bridge::DownloadFiles(const std::vector<std::string>& urls,
                                                          MediaDestination destination) {
    // The limit applies to each file by itself, not to the sum of the batch.
    const std::uint64_t limit = destination == MediaDestination::Discord
                                    ? settings_.DiscordUploadLimitBytes
                                    : settings_.TelegramUploadLimitBytes;
    // Files of the batch stay owned here until the whole batch succeeded.
    std::vector<platform::TempFile> temps;
    std::vector<DownloadedFile> files;
    for (const auto& url : urls) {
        auto file = downloadOne(url, limit);
        if (!file) {
            // The router falls back to text with links; this line says why.
            log::Logf("[Bridge] media download failed: {}", file.error().Text());
            return file.error();
        }
        // The path has to be copied before the next line moves the temporary file away.
        files.push_back({file->Name, file->Temp.Path(), file->Mime});
        temps.push_back(std::move(file->Temp));
    }
    // Nothing can fail from here on, so ownership passes to the caller: once released, the files
    // are no longer removed when temps goes.
    for (auto& temp : temps)
        temp.Release();
    return files;
}

// Each early return destroys temp and with it the partial file. Errors carry the URL, so that the
// one log line of DownloadFiles tells which item failed.
Result<Bridge::FetchedFile> Bridge::downloadOne(const std::string& url, std::uint64_t limit) {
    auto name = mediaDisplayName(url);
    if (!name)
        return Error::Fail(fmt::format("parse \"{}\": {}", url, name.error().Text()));
    std::string ext = mediaExtension(*name);

    auto temp = platform::TempFile::Create("bridge_", ext);
    if (!temp)
        return Error::Fail(fmt::format("GET \"{}\": {}", url, temp.error().Text()));
    FileSink sink(*temp);
    platform::HttpRequest request;
    request.Url = url;
    request.MaxRedirects = kMaxRedirects;
    request.AcceptGzip = true;
    request.Sink = &sink;
    // The receiving service would refuse more; the message then goes with its links.
    request.MaxBodyBytes = limit;
    auto response = http_->Perform(request);
    if (!response) {
        // A failed write names the file, not the URL.
        if (!response.error().Text().starts_with("GET "))
            return Error::Fail(fmt::format("GET \"{}\": {}", url, response.error().Text()));
        return response.error();
    }
    // An error page is not the user's file: the message falls back to its links.
    if (response->Status < 200 || response->Status > 299) {
        return Error::Fail(
            fmt::format("GET \"{}\": HTTP {} {}", url, response->Status, response->Reason));
    }
    // Closed before the type is worked out, since a write error may show only at close, and
    // sniffFile opens the file again by its path.
    if (Error error = temp->Close())
        return Error::Fail(fmt::format("GET \"{}\": {}", url, error.Text()));

    // The type comes from the first source that gives a specific one: the response header, then
    // the file extension, then the content. An extension that maps to the generic type still leads
    // on to the content.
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

// The result of unlink is ignored, so a file that is already gone does not keep the rest from
// being removed.
void Bridge::CleanupFiles(const std::vector<DownloadedFile>& files) {
    for (const auto& file : files)
        ::unlink(file.TempPath.c_str());
}

} // namespace velmora
