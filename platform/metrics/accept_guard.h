#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace velmora::platform {

// How many scrapers the metrics listener serves at once; past it a new one takes the place of
// the oldest that only waits, or waits in the listen backlog, where it holds no descriptor of
// ours.
inline constexpr std::size_t kMaxMetricsConnections = 32;
// Descriptors the listener never takes: a scraper may not starve the relays of sockets and
// temporary files.
inline constexpr long kRelayDescriptorReserve = 64;
// After a failed accept (out of descriptors, say) the listener waits this long: the pending
// connection would fail again at once.
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{1000};

// Whether an accepted descriptor leaves the relays their reserve below `openFilesLimit` (the
// soft RLIMIT_NOFILE). Descriptors are handed out lowest first, so a number this high means at
// least that many are open.
bool LeavesRelayReserve(int fd, long openFilesLimit);

// Keeps a failure that repeats from flooding the log: the first one is written, then at most
// one a minute, with how many were left out meanwhile. Not thread-safe.
class ThrottledFailureLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kInterval{60};

    // The line to write for this failure, or nothing while the minute since the last line runs.
    std::optional<std::string> Note(Clock::time_point now, const std::string& line);

private:
    std::optional<Clock::time_point> lastWritten_;
    std::size_t leftOut_ = 0;
};

} // namespace velmora::platform
