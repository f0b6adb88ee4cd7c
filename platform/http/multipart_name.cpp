/*
 * Escapes a name byte by byte: a"b becomes a\"b, and a line feed becomes '_'.
 */
#include "platform/http/multipart_name.h"

namespace velmora::platform {

std::string EscapeMultipartFileName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        // Where char is signed, bytes from 0x80 up would otherwise compare below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte < 0x20 || byte == 0x7f) {
            out.push_back('_');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace velmora::platform
