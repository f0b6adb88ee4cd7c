#include "platform/base/temp_file.h"

#include "platform/base/text.h"

#include <fmt/core.h>

#include <cstring>
#include <random>

namespace velmora::platform {
namespace {

struct Created {
    std::string Path;
    int Fd = -1;
    int Errno = 0; // when Fd is -1; 0 when every name tried was taken
};

// prefix + random decimal number + suffix in dir, created exclusively with mode 0600.
Created createExclusive(const std::string& dir, std::string_view prefix, std::string_view suffix) {
    thread_local std::mt19937 random{std::random_device{}()};
    constexpr int kAttempts = 10000;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::string path = fmt::format("{}/{}{}{}", dir, prefix, random(), suffix);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
            return {std::move(path), fd, 0};
        if (errno != EEXIST)
            return {std::move(path), -1, errno};
    }
    return {};
}

} // namespace

std::string TempDirectory(std::string_view tmpdir) {
    std::string path = tmpdir.empty() ? "/tmp" : std::string(tmpdir);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

Error CheckTempDirectory(std::string_view tmpdir) {
    std::string dir = TempDirectory(tmpdir);
    Created probe = createExclusive(dir, "velmora_probe_", "");
    if (probe.Fd < 0) {
        return Error::Fail(fmt::format("cannot create a temporary file in {}{}{}", text::Quote(dir),
                                       probe.Errno != 0 ? ": " : "",
                                       probe.Errno != 0 ? std::strerror(probe.Errno) : ""));
    }
    UniqueFd(probe.Fd).Close();
    ::unlink(probe.Path.c_str());
    return {};
}

Result<TempFile> TempFile::Create(const TempFolder& folder, std::string_view prefix,
                                  std::string_view suffix) {
    const std::string& dir = folder.Path();
    Created created = createExclusive(dir, prefix, suffix);
    if (created.Fd >= 0)
        return TempFile(std::move(created.Path), UniqueFd(created.Fd));
    if (created.Errno != 0) {
        return Error::Fail(fmt::format("open {}: {}", created.Path, std::strerror(created.Errno)));
    }
    return Error::Fail(fmt::format("cannot create a temporary file in {}", dir));
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        fd_ = std::move(other.fd_);
        other.path_.clear();
    }
    return *this;
}

TempFile::~TempFile() {
    remove();
}

Error TempFile::Close() {
    if (int err = fd_.Close(); err != 0) {
        return Error::Fail(fmt::format("close {}: {}", path_, std::strerror(err)));
    }
    return {};
}

std::string TempFile::Release() {
    fd_.Close();
    return std::exchange(path_, std::string());
}

void TempFile::remove() {
    fd_.Close();
    if (!path_.empty())
        ::unlink(path_.c_str());
    path_.clear();
}

} // namespace velmora::platform
