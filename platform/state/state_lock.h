#pragma once

#include "platform/base/result.h"
#include "platform/base/unique_fd.h"

#include <optional>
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
    // A shared hold for a reader that must not meet a running bridge (--check). Creates
    // nothing: without a lock file no bridge has made one, and there is nothing to hold.
    struct SharedHold;
    static Result<SharedHold> TryShared(const std::string& statePath);

    const std::string& Path() const { return path_; }

private:
    StateLock(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    std::string path_;
    UniqueFd fd_;
};

struct StateLock::SharedHold {
    std::optional<StateLock> Lock;
    bool HeldByBridge = false; // a running bridge holds the lock: nothing was taken
};

} // namespace velmora::platform
