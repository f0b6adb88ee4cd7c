#pragma once

#include <exception>
#include <string>

namespace velmora::platform {

// What an escaped exception says, for a log line: what() when it is a std::exception.
std::string ExceptionText(const std::exception_ptr& exception);

} // namespace velmora::platform
