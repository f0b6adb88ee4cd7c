#pragma once

#include "src/delivery/downloaded_file.h"
#include "src/delivery/media_item.h"

#include <optional>
#include <string>
#include <vector>

namespace velmora {

// One media item made ready ahead of its relay's turn: the file fetched (owned, removed when the
// entry goes unless handed over), or why it could not be (the item is then named instead).
struct PreparedFile {
    MediaItem Item;                     // as composed; a Telegram file's Url filled by its link
    std::optional<DownloadedFile> File; // set when fetched
    std::string Problem;                // set when not: the reason alone, shown to users
};
using PreparedMedia = std::vector<PreparedFile>;

} // namespace velmora
