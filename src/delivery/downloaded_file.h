#pragma once

#include "platform/base/temp_file.h"

#include <optional>
#include <string>

namespace velmora {

// One media item fetched to disk. The entry owns its temporary file and removes it when it goes
// (on every path, an exception included), unless the file was handed over.
struct DownloadedFile {
    std::string FileName; // display name from the URL path
    std::string TempPath;
    std::string Mime; // resolved media type, possibly with parameters, possibly empty
    std::optional<platform::TempFile> Owner;
};

// The service a media download is bound for; its upload limit caps the download.
enum class MediaDestination { Discord, Telegram };

} // namespace velmora
