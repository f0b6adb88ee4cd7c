#include "src/relay/upload_batches.h"

namespace velmora {

std::vector<std::size_t> UploadBatches(const std::vector<std::uint64_t>& sizes, std::uint64_t limit,
                                       std::size_t maxFiles) {
    std::vector<std::size_t> batches;
    std::uint64_t bytes = 0;
    for (std::uint64_t size : sizes) {
        const bool fits = !batches.empty() && batches.back() < maxFiles && bytes <= limit &&
                          size <= limit - bytes;
        if (!fits) {
            batches.push_back(0);
            bytes = 0;
        }
        ++batches.back();
        bytes += size;
    }
    return batches;
}

} // namespace velmora
