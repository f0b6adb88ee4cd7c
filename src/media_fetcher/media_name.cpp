/*
 * Derives a file name and its extension from a media URL by text alone, without any request.
 * mediaDisplayName cuts the path out of the URL, decodes its percent escapes and keeps the last
 * element. mediaExtension then works on such a name, not on the URL.
 */
#include "src/media_fetcher/media_name.h"

#include "platform/base/text.h"

#include <fmt/core.h>

namespace velmora {
namespace {

Result<std::string> percentDecode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        // Both digits have to lie inside the input, so a trailing %4 fails. %41 gives 4 * 16 + 1 =
        // 65, the letter A.
        int high = i + 2 < in.size() ? text::HexValue(in[i + 1]) : -1;
        int low = i + 2 < in.size() ? text::HexValue(in[i + 2]) : -1;
        if (high < 0 || low < 0) {
            std::string_view escape = in.substr(i, std::min<std::size_t>(3, in.size() - i));
            return Error::Fail(fmt::format("invalid URL escape \"{}\"", escape));
        }
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

// The path part of a URL: after "scheme://authority", before "?" or "#".
std::string_view rawPath(std::string_view url) {
    url = url.substr(0, url.find('#'));
    url = url.substr(0, url.find('?'));
    std::size_t colon = url.find(':');
    std::size_t slash = url.find('/');
    // A colon after the first slash belongs to the path, as in /a:b, and is kept.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
        url.remove_prefix(colon + 1); // the scheme
    }
    if (url.starts_with("//")) {
        std::size_t pathStart = url.find('/', 2);
        return pathStart == std::string_view::npos ? std::string_view() : url.substr(pathStart);
    }
    return url;
}

} // namespace

Result<std::string> mediaDisplayName(std::string_view url) {
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7f) {
            return Error::Fail("invalid control character in URL");
        }
    }
    // Decoding comes after the split, so %3F does not start a query, but %2F does separate
    // elements: a%2Fb.png is named b.png and the result never holds a slash.
    auto path = percentDecode(rawPath(url));
    if (!path)
        return path.error();
    std::string_view p = *path;
    while (!p.empty() && p.back() == '/')
        p.remove_suffix(1);
    std::size_t slash = p.rfind('/');
    std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "/" || name == ".")
        return std::string("file");
    return std::string(name);
}

std::string mediaExtension(std::string_view name) {
    std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

} // namespace velmora
