#include "platform/state/state_lock.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cstring>

namespace velmora::platform {

namespace {

// flock without waiting: true when taken, false when another holds it.
Result<bool> lockNow(int fd, int operation, const std::string& path) {
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0)
            return true;
        if (errno == EWOULDBLOCK)
            return false;
        if (errno != EINTR)
            return Error::Fail("cannot lock " + path + ": " + std::strerror(errno));
    }
}

} // namespace

Result<StateLock> StateLock::Acquire(const std::string& statePath) {
    std::string path = statePath + ".lock";
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd)
        return Error::Fail("cannot be written: lock file " + path + ": " + std::strerror(errno));
    auto taken = lockNow(fd.Get(), LOCK_EX, path);
    if (!taken)
        return taken.error();
    if (!*taken)
        return Error::Fail("in use by another running bridge (" + path + " is locked)");
    return StateLock(std::move(path), std::move(fd));
}

Result<StateLock::SharedHold> StateLock::TryShared(const std::string& statePath) {
    std::string path = statePath + ".lock";
    SharedHold hold;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT)
            return hold;
        return Error::Fail("lock file " + path + ": " + std::strerror(errno));
    }
    auto taken = lockNow(fd.Get(), LOCK_SH, path);
    if (!taken)
        return taken.error();
    if (*taken)
        hold.Lock.emplace(StateLock(std::move(path), std::move(fd)));
    else
        hold.HeldByBridge = true;
    return hold;
}

} // namespace velmora::platform
