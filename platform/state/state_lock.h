#pragma once

#include "platform/base/result.h"
#include "platform/base/unique_fd.h"

#include <string>

namespace velmora::platform {

// An exclusive lock on "<state file>.lock", held for the life of the object: one running bridge
// per state file. flock(2) on a file of its own, not on the database, so it never meets SQLite's
// own byte-range locks; the kernel drops it when the process ends, however it ends. The lock
// file is created (mode 0600) and never removed: removing it would race with a second opener.
class StateLock {
public:
    // Fails at once, without waiting, when another holder has it: "in use by another running
    // bridge (...)". A folder that cannot be written fails with "cannot be written: ...".
    static Result<StateLock> Acquire(const std::string& statePath);

    const std::string& Path() const { return path_; }

private:
    StateLock(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    std::string path_;
    UniqueFd fd_;
};

} // namespace velmora::platform
