#include "platform/state/state_place.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace velmora::platform {

Result<bool> CheckStatePlace(const std::string& path) {
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty())
        folder = ".";
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        return Error::Fail(errno == ENOENT
                               ? "its folder " + folder.string() + " does not exist"
                               : "its folder " + folder.string() + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(info.st_mode))
        return Error::Fail(folder.string() + " is not a folder");
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return false;
        return Error::Fail(std::strerror(errno));
    }
    if (S_ISDIR(info.st_mode))
        return Error::Fail("is a folder, not a file");
    if (!S_ISREG(info.st_mode))
        return Error::Fail("is not a regular file");
    return true;
}

Error NarrowStateModes(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal", ".lock"}) {
        const std::string file = path + suffix;
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0) {
            if (errno == ENOENT)
                continue;
            return Error::Fail(file + ": " + std::strerror(errno));
        }
        if ((info.st_mode & 077) == 0)
            continue;
        if (::chmod(file.c_str(), 0600) != 0) {
            return Error::Fail(fmt::format("{} is readable by others (mode {:04o}) and cannot be "
                                           "made private: {}",
                                           file, info.st_mode & 07777, std::strerror(errno)));
        }
    }
    return {};
}

} // namespace velmora::platform
