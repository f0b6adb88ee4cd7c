/*
 * Asks the kernel for figures about this process and its files; the functions share no state, and
 * each reports a failed query as an empty optional.
 */
#include "platform/base/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace velmora::platform {

std::optional<std::size_t> OpenFilesLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::optional<std::size_t> OpenDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return std::nullopt;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(dir);
    // The directory being read holds a descriptor too: with 0, 1 and 2 open it lists four entries,
    // giving 3. The guard keeps an empty listing from wrapping below zero.
    return count > 0 ? count - 1 : 0;
}

std::optional<std::uint64_t> FileBytes(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

} // namespace velmora::platform
