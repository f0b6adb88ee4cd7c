#pragma once

#include "platform/base/result.h"

#include <string>

namespace velmora::platform {

// The whole content of the file at `path`. The error is the system's reason ("No such file or
// directory", "Is a directory", ...).
Result<std::string> ReadWholeFile(const std::string& path);

} // namespace velmora::platform
