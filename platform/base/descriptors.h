#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace velmora::platform {

// The soft RLIMIT_NOFILE; nothing when it cannot be read or is unlimited.
std::optional<std::size_t> OpenFilesLimit();

// Descriptors open in this process (the entries of /proc/self/fd but the one listing them);
// nothing when they cannot be counted.
std::optional<std::size_t> OpenDescriptors();

// The size of a file on disk; nothing when it cannot be read.
std::optional<std::uint64_t> FileBytes(const std::string& path);

} // namespace velmora::platform
