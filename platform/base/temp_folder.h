#pragma once

#include "platform/base/result.h"
#include "platform/base/unique_fd.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::platform {

// The bridge's own folder in the temporary directory, where every temporary file goes:
// "velmora-<instance>", mode 0700. A run killed mid-relay leaves its files there; the next run
// of the same instance removes them as it opens the folder. It is kept between runs.
class TempFolder {
public:
    // Creates or opens TempDirectory(tmpdir)/velmora-<instance> (instance: letters, digits,
    // "-" and "_"). One that is there but is not a folder of this user's (a link, a file,
    // another user's folder) is refused; one of ours open to others is made 0700. It is locked
    // for this process's life: unless another running process holds the lock (the same
    // instance started twice), every file left in it is removed. Errors name the folder.
    static Result<TempFolder> Open(std::string_view tmpdir, std::string_view instance);
    // Whether Open would take the folder, changing nothing (for --check and the settings'
    // check): the error Open would give for one that is there but not usable.
    static Error Check(std::string_view tmpdir, std::string_view instance);

    const std::string& Path() const { return path_; }
    // Files an earlier run left, removed as the folder was opened.
    std::size_t LeftoversRemoved() const { return removed_; }
    // Whether another running process held the folder, so that nothing was removed.
    bool Shared() const { return shared_; }

private:
    TempFolder(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

    std::string path_;
    UniqueFd fd_; // the folder itself, locked while this process runs
    std::size_t removed_ = 0;
    bool shared_ = false;
};

} // namespace velmora::platform
