#pragma once

#include "platform/base/result.h"
#include "platform/base/unique_fd.h"

#include <string>
#include <string_view>

namespace velmora::platform {

// A new file in the temporary directory (TMPDIR, else /tmp, looked up at each creation), named
// prefix + random decimal number + suffix, created exclusively with mode 0600. It removes
// itself when destroyed unless Release() handed the path over.
class TempFile {
public:
    static Result<TempFile> Create(std::string_view prefix, std::string_view suffix);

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
