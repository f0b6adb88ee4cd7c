#pragma once

#include <string_view>

namespace velmora::platform {

// Whether a getFile file_path can be appended to the file download address as it stands: not
// empty, no "." or ".." segment (percent-encoded ones included), no encoded slash or backslash
// ("%2F", "%5C": a server that decodes them first would see other segments), no query, fragment,
// backslash, white space or control character, and not starting with "/". Anything else could
// point the download at another address on the Bot API host (a method call, say) whose answer
// would then be posted as a file.
bool IsTelegramFilePath(std::string_view path);

} // namespace velmora::platform
