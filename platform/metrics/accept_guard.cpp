#include "platform/metrics/accept_guard.h"

namespace velmora::platform {

bool LeavesRelayReserve(int fd, long openFilesLimit) {
    return fd >= 0 && static_cast<long>(fd) < openFilesLimit - kRelayDescriptorReserve;
}

std::optional<std::string> ThrottledFailureLog::Note(Clock::time_point now,
                                                     const std::string& line) {
    if (lastWritten_ && now - *lastWritten_ < kInterval) {
        ++leftOut_;
        return std::nullopt;
    }
    std::string out = line;
    if (leftOut_ > 0)
        out += " (" + std::to_string(leftOut_) + " more since the last such line)";
    lastWritten_ = now;
    leftOut_ = 0;
    return out;
}

} // namespace velmora::platform
