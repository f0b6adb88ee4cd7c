#include "src/delivery/ports.h"

namespace velmora {

Result<std::vector<DownloadedFile>>
MediaFetching::DownloadFiles(const std::vector<std::string>& urls, MediaDestination destination) {
    // The entries own their files: a failure part-way removes the earlier ones.
    std::vector<DownloadedFile> files;
    for (const auto& url : urls) {
        auto file = Fetch(url, destination);
        if (!file)
            return file.error();
        files.push_back(std::move(*file));
    }
    return files;
}

} // namespace velmora
