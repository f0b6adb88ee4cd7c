/*
 * Vets a path in two passes: the first looks at each byte for forbidden characters and encoded
 * separators, the second cuts the path at its slashes and rejects a dot segment.
 */
#include "platform/telegram/telegram_file_path.h"

#include <cctype>

namespace velmora::platform {
namespace {

bool isEscape(std::string_view text, char high, char low) {
    return text.size() >= 3 && text[0] == '%' && text[1] == high &&
           std::toupper(static_cast<unsigned char>(text[2])) == low;
}

// A path segment that names the current or the parent directory once "%2e" escapes are decoded,
// as servers normalise them.
bool isDotSegment(std::string_view segment) {
    // Counting stops at three: ".%2e" ends with two dots and is rejected, while "..." ends with
    // three and passes as an ordinary name, as does an empty segment with none.
    std::size_t dots = 0;
    while (!segment.empty() && dots < 3) {
        if (segment.front() == '.') {
            segment.remove_prefix(1);
        } else if (isEscape(segment, '2', 'E')) {
            segment.remove_prefix(3);
        } else {
            return false;
        }
        ++dots;
    }
    return segment.empty() && (dots == 1 || dots == 2);
}

} // namespace

bool IsTelegramFilePath(std::string_view path) {
    if (path.empty() || path.front() == '/')
        return false;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto c = static_cast<unsigned char>(path[i]);
        if (c <= 0x20 || c == 0x7f || c == '?' || c == '#' || c == '\\')
            return false;
        const std::string_view rest = path.substr(i);
        if (isEscape(rest, '2', 'F') || isEscape(rest, '5', 'C'))
            return false;
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        // On the last segment slash is npos, so the count exceeds what is left and substr clamps
        // it to the end.
        std::string_view segment = path.substr(start, slash - start);
        if (isDotSegment(segment))
            return false;
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
}

} // namespace velmora::platform
