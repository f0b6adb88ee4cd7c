#pragma once

#include "platform/base/result.h"
#include "platform/base/unique_fd.h"

#include <optional>

namespace velmora {

// SIGTERM and SIGINT, taken on the main thread through a signalfd: no work runs in a signal
// handler, and no other thread ever sees them.
class StopSignals {
public:
    // Blocks both signals in the calling thread; threads started afterwards inherit the mask.
    // Call before any thread is started.
    static Result<StopSignals> Block();

    // Waits for a signal or for `fd` to become readable, whichever comes first: the signal's
    // number, or nothing when fd is ready.
    std::optional<int> WaitOr(int fd);

private:
    explicit StopSignals(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    int read();

    platform::UniqueFd fd_;
};

// "SIGTERM", "SIGINT", or the number.
const char* signalName(int signal);

} // namespace velmora
