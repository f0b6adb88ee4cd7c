#pragma once

#include <string>

namespace velmora {

// One media item fetched to disk. The caller of DownloadFiles owns TempPath until CleanupFiles.
struct DownloadedFile {
    std::string FileName; // display name from the URL path
    std::string TempPath;
    std::string Mime; // resolved media type, possibly with parameters, possibly empty
};

} // namespace velmora
