#pragma once

#include "platform/base/result.h"

#include <string>
#include <string_view>

namespace velmora::platform {

// What the metrics server needs of one HTTP/1.x request head.
struct RequestHead {
    std::string Method;    // as sent: methods are case-sensitive (RFC 9110, 9.1)
    std::string Path;      // the target's path, without its query string
    int Minor = 1;         // HTTP/1.<Minor>: 0 or 1
    bool KeepAlive = true; // by the version and the Connection tokens
    bool HasBody = false;  // Content-Length above 0 or any Transfer-Encoding
};

// Parses a request head: the request line, the header lines and the empty line that ends them,
// each line ending in CRLF. Errors: a malformed request line or header line, a version other
// than HTTP/1.0 or HTTP/1.1, a Content-Length that is not a number. Pure.
Result<RequestHead> ParseRequestHead(std::string_view head);

} // namespace velmora::platform
