#pragma once

#include "platform/base/result.h"

#include <string>

namespace velmora::platform {

// Where a state file may be: its folder must exist (a typo must not create a tree somewhere),
// and the path, when present, must be a regular file. True when the file exists; the error
// text is the reason alone ("its folder /x does not exist").
Result<bool> CheckStatePlace(const std::string& path);

} // namespace velmora::platform
