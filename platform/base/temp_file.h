#pragma once

#include "platform/base/result.h"
#include "platform/base/temp_folder.h"
#include "platform/base/unique_fd.h"

#include <string>
#include <string_view>

namespace velmora::platform {

// The temporary directory for a value of TMPDIR: that value, /tmp when it is empty; trailing
// slashes dropped.
std::string TempDirectory(std::string_view tmpdir);

// Whether a file can be created (and removed) in TempDirectory(tmpdir); the error says where
// and why not (no such directory, no write permission, a read-only or full file system).
Error CheckTempDirectory(std::string_view tmpdir);

// A new file in the bridge's temporary folder, named prefix + random decimal number + suffix,
// created exclusively with mode 0600. It removes itself when destroyed unless Release() handed
// the path over.
class TempFile {
public:
    static Result<TempFile> Create(const TempFolder& folder, std::string_view prefix,
                                   std::string_view suffix);

    TempFile(TempFile&& other) noexcept = default;
    TempFile& operator=(TempFile&& other) noexcept;
    ~TempFile();

    int Fd() const { return fd_.Get(); }
    const std::string& Path() const { return path_; }
    // Closes the descriptor; the error names the file.
    Error Close();
    // The caller now owns the file on disk.
    std::string Release();

private:
    TempFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    void remove();

    std::string path_;
    UniqueFd fd_;
};

} // namespace velmora::platform
