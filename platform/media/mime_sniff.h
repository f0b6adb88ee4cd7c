#pragma once

#include <string>
#include <string_view>

namespace velmora::platform {

// The media type of a resource whose type is unknown, by the WHATWG MIME Sniffing Standard's
// rules for an unknown type (scriptable types included, fonts sniffed as well). Only the first
// 512 bytes of head are looked at; any input is safe, the empty one gives plain text.
// Always yields a type: "text/plain; charset=utf-8" for text, "application/octet-stream" when
// no signature matches and the bytes are binary. Pure; safe to call from several threads.
std::string SniffContentType(std::string_view head);

} // namespace velmora::platform
