#include "platform/base/temp_file.h"

#include <fmt/core.h>

#include <cstdlib>
#include <cstring>
#include <random>

namespace velmora::platform {
namespace {

std::string tempDirectory() {
    const char* dir = std::getenv("TMPDIR");
    std::string path = (dir && *dir) ? dir : "/tmp";
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

} // namespace

Result<TempFile> TempFile::Create(std::string_view prefix, std::string_view suffix) {
    std::string dir = tempDirectory();
    thread_local std::mt19937 random{std::random_device{}()};
    constexpr int kAttempts = 10000;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::string path = fmt::format("{}/{}{}{}", dir, prefix, random(), suffix);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
            return TempFile(std::move(path), UniqueFd(fd));
        if (errno != EEXIST) {
            return Error::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
        }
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
