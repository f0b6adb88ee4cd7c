#include "platform/base/temp_folder.h"

#include "platform/base/temp_file.h"
#include "platform/base/text.h"

#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fmt/core.h>

#include <cstring>
#include <memory>

namespace velmora::platform {
namespace {

bool isInstanceName(std::string_view name) {
    return !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRST"
                                                   "UVWXYZ0123456789-_") == std::string_view::npos;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Removes every entry but folders (the bridge makes none) from the open folder; the count, or
// errno of the listing.
Result<std::size_t> removeFiles(int folderFd) {
    int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return Error::Fail(std::strerror(errno));
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listFd));
    if (!dir) {
        const int err = errno;
        ::close(listFd);
        return Error::Fail(std::strerror(err));
    }
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (::unlinkat(folderFd, entry->d_name, 0) == 0)
            ++removed;
    }
    return removed;
}

constexpr std::string_view kNotAFolder = "not a folder (a link or a file)";
constexpr std::string_view kNotOurs = "the folder belongs to another user";

Result<std::string> folderPath(std::string_view tmpdir, std::string_view instance) {
    if (!isInstanceName(instance))
        return Error::Fail(fmt::format("{} cannot name a folder", text::Quote(instance)));
    return fmt::format("{}/velmora-{}", TempDirectory(tmpdir), instance);
}

Error folderError(const std::string& path, std::string_view why) {
    return Error::Fail(fmt::format("temporary folder {}: {}", text::Quote(path), why));
}

} // namespace

Error TempFolder::Check(std::string_view tmpdir, std::string_view instance) {
    auto path = folderPath(tmpdir, instance);
    if (!path)
        return path.error();
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0)
        return errno == ENOENT ? Error() : folderError(*path, std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        return folderError(*path, kNotAFolder);
    if (st.st_uid != ::geteuid())
        return folderError(*path, kNotOurs);
    return {};
}

Result<TempFolder> TempFolder::Open(std::string_view tmpdir, std::string_view instance) {
    auto named = folderPath(tmpdir, instance);
    if (!named)
        return named.error();
    std::string path = std::move(*named);
    auto fail = [&path](std::string_view why) { return folderError(path, why); };
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(std::strerror(errno));
    // Not following a link: someone else's link would lead our files (and the removal of
    // leftovers) wherever it points.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return fail(errno == ELOOP || errno == ENOTDIR ? kNotAFolder
                                                       : std::string_view(std::strerror(errno)));
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0)
        return fail(std::strerror(errno));
    if (st.st_uid != ::geteuid())
        return fail(kNotOurs);
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.Get(), 0700) != 0)
        return fail(fmt::format("cannot make it 0700: {}", std::strerror(errno)));
    TempFolder folder(std::move(path), std::move(fd));
    if (::flock(folder.fd_.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return folderError(folder.Path(),
                               fmt::format("cannot lock it: {}", std::strerror(errno)));
        folder.shared_ = true;
        return folder;
    }
    auto removed = removeFiles(folder.fd_.Get());
    if (!removed)
        return folderError(folder.Path(),
                           fmt::format("cannot list it: {}", removed.error().Text()));
    folder.removed_ = *removed;
    return folder;
}

} // namespace velmora::platform
