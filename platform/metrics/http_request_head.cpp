#include "platform/metrics/http_request_head.h"

#include <algorithm>

namespace velmora::platform {

namespace {

constexpr std::string_view kCrlf = "\r\n";

// tchar (RFC 9110, 5.6.2).
bool isTokenChar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

bool isControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

// A field value holds no control character but tabs (RFC 9110, 5.5): a bare CR or LF is refused.
bool isFieldValue(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) { return c != '\t' && isControl(c); });
}

bool isTarget(std::string_view text) {
    return !text.empty() &&
           std::none_of(text.begin(), text.end(), [](char c) { return c == ' ' || isControl(c); });
}

std::string_view trimSpace(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lowerAscii(x) == lowerAscii(y);
           });
}

// The path of an origin-form target, or of an absolute-form one, which a server must accept too
// (RFC 9112, 3.2.2); the query is left out.
std::string path(std::string_view target) {
    target = target.substr(0, target.find('?'));
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() &&
            equalsNoCase(target.substr(0, scheme.size()), scheme)) {
            const auto slash = target.find('/', scheme.size());
            return slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
        }
    }
    return std::string(target);
}

// Cuts the next CRLF-terminated line off text; false when there is none.
bool nextLine(std::string_view& text, std::string_view& line) {
    const auto end = text.find(kCrlf);
    if (end == std::string_view::npos)
        return false;
    line = text.substr(0, end);
    text.remove_prefix(end + kCrlf.size());
    return true;
}

} // namespace

Result<RequestHead> ParseRequestHead(std::string_view head) {
    // Empty lines before the request line are ignored (RFC 9112, 2.2).
    while (head.starts_with(kCrlf))
        head.remove_prefix(kCrlf.size());
    std::string_view line;
    if (!nextLine(head, line))
        return Error::Fail("the request line does not end in CRLF");

    // method SP request-target SP HTTP-version (RFC 9112, 3).
    const auto space1 = line.find(' ');
    const auto space2 = space1 == std::string_view::npos ? space1 : line.find(' ', space1 + 1);
    if (space2 == std::string_view::npos)
        return Error::Fail("malformed request line");
    const std::string_view method = line.substr(0, space1);
    const std::string_view target = line.substr(space1 + 1, space2 - space1 - 1);
    const std::string_view version = line.substr(space2 + 1);
    if (!isToken(method) || !isTarget(target))
        return Error::Fail("malformed request line");
    RequestHead request;
    if (version == "HTTP/1.1")
        request.Minor = 1;
    else if (version == "HTTP/1.0")
        request.Minor = 0;
    else
        return Error::Fail("unsupported HTTP version");
    request.Method = std::string(method);
    request.Path = path(target);

    bool closeToken = false;
    bool keepAliveToken = false;
    for (;;) {
        if (!nextLine(head, line))
            return Error::Fail("the request head does not end in an empty line");
        if (line.empty())
            break;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return Error::Fail("malformed header line");
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimSpace(line.substr(colon + 1));
        // Also refuses a space before the colon and a folded line (RFC 9112, 5.1 and 5.2).
        if (!isToken(name) || !isFieldValue(value))
            return Error::Fail("malformed header line");
        if (equalsNoCase(name, "Connection")) {
            // A list of tokens (RFC 9110, 7.6.1), possibly with empty elements.
            for (std::string_view rest = value; !rest.empty();) {
                const auto comma = rest.find(',');
                const std::string_view token = trimSpace(rest.substr(0, comma));
                rest =
                    comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
                closeToken = closeToken || equalsNoCase(token, "close");
                keepAliveToken = keepAliveToken || equalsNoCase(token, "keep-alive");
            }
        } else if (equalsNoCase(name, "Content-Length")) {
            if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
                return Error::Fail("malformed Content-Length");
            // Any digit but 0 means a body; no need for the number, which may not fit.
            request.HasBody = request.HasBody || value.find_first_not_of('0') != value.npos;
        } else if (equalsNoCase(name, "Transfer-Encoding")) {
            request.HasBody = true;
        }
    }
    // HTTP/1.1 connections persist unless closed; HTTP/1.0 ones only when asked (RFC 9112, 9.3).
    request.KeepAlive = !closeToken && (request.Minor == 1 || keepAliveToken);
    return request;
}

} // namespace velmora::platform
