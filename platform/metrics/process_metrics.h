#pragma once

#include "platform/base/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::platform {

// The fields of /proc/self/stat the standard process metrics need.
struct ProcessStat {
    std::uint64_t UserTicks = 0;
    std::uint64_t SystemTicks = 0;
    std::uint64_t StartTicks = 0; // after boot
    std::uint64_t VirtualBytes = 0;
    std::uint64_t ResidentPages = 0;
};

// Parses /proc/<pid>/stat; the command name may hold spaces and parentheses. Pure.
Result<ProcessStat> ParseProcessStat(std::string_view text);

// velmora_build_info and the standard process_* metrics (CPU seconds, resident and virtual
// memory, open and maximum descriptors, start time) in the Prometheus text format. Needs only
// the process's own /proc entries, so it works under ProcSubset=pid. A figure that cannot be
// read is left out. Safe from any thread.
std::string ProcessMetricsText(std::string_view version, std::string_view commit);

} // namespace velmora::platform
