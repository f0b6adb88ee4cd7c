#include "src/bridge/bridge.h"

#include "platform/media/mime_sniff.h"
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

} // namespace

Result<std::vector<DownloadedFile>> Bridge::DownloadFiles(const std::vector<std::string>& urls) {
    // Files of the batch stay owned here until the whole batch succeeded.
    std::vector<platform::TempFile> temps;
    std::vector<DownloadedFile> files;
    for (const auto& url : urls) {
        auto name = mediaDisplayName(url);
        if (!name)
            return Error::Fail(fmt::format("parse \"{}\": {}", url, name.error().Text()));
        std::string ext = mediaExtension(*name);

        auto temp = platform::TempFile::Create("bridge_", ext);
        if (!temp)
            return temp.error();
        FileSink sink(*temp);
        platform::HttpRequest request;
        request.Url = url;
        request.MaxRedirects = kMaxRedirects;
        request.AcceptGzip = true;
        request.Sink = &sink;
        auto response = http_->Perform(request);
        if (!response)
            return response.error();
        // An error page is not the user's file: the message falls back to its links.
        if (response->Status < 200 || response->Status > 299) {
            return Error::Fail(
                fmt::format("GET \"{}\": HTTP {} {}", url, response->Status, response->Reason));
        }
        if (Error error = temp->Close())
            return error;

        std::string type = response->Header("Content-Type");
        if (untyped(type)) {
            std::string byExtension = mediaTypes_.Lookup(ext);
            if (!byExtension.empty())
                type = byExtension;
        }
        if (untyped(type))
            type = sniffFile(temp->Path(), type);

        files.push_back({*name, temp->Path(), type});
        temps.push_back(std::move(*temp));
    }
    for (auto& temp : temps)
        temp.Release();
    return files;
}

void Bridge::CleanupFiles(const std::vector<DownloadedFile>& files) {
    for (const auto& file : files)
        ::unlink(file.TempPath.c_str());
}

} // namespace velmora
