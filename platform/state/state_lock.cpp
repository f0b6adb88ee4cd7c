#include "platform/state/state_lock.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cstring>

namespace velmora::platform {

Result<StateLock> StateLock::Acquire(const std::string& statePath) {
    std::string path = statePath + ".lock";
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd)
        return Error::Fail("cannot be written: lock file " + path + ": " + std::strerror(errno));
    for (;;) {
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return Error::Fail("in use by another running bridge (" + path + " is locked)");
        return Error::Fail("cannot lock " + path + ": " + std::strerror(errno));
    }
    return StateLock(std::move(path), std::move(fd));
}

} // namespace velmora::platform
