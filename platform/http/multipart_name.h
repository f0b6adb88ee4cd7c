#pragma once

#include <string>
#include <string_view>

namespace velmora::platform {

// The file name as it may stand between the double quotes of a multipart Content-Disposition
// header: each backslash and double quote gets a backslash in front, and CR, LF and the other
// control characters (below 0x20, and 0x7f) become '_' so a name can never end the header line.
// Bytes from 0x80 up (UTF-8) are kept.
std::string EscapeMultipartFileName(std::string_view name);

} // namespace velmora::platform
