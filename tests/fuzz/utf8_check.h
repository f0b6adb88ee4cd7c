#pragma once

#include "platform/base/text.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace velmora::fuzz {

// True when text::DecodeUtf8 reads every sequence of s as well-formed.
inline bool IsValidUtf8(std::string_view s) {
    while (!s.empty()) {
        const text::Decoded decoded = text::DecodeUtf8(s);
        if (!decoded.valid || decoded.length == 0) {
            return false;
        }
        s.remove_prefix(decoded.length);
    }
    return true;
}

// s without its zero width spaces (U+200B), which the markdown writer adds where Discord would
// otherwise read two markers as one.
inline std::string WithoutZeroWidthSpaces(std::string_view s) {
    std::string out(s);
    for (std::size_t at = 0; (at = out.find("\u200B", at)) != std::string::npos;)
        out.erase(at, 3);
    return out;
}

// A broken property: libFuzzer records the input as a crash.
[[noreturn]] inline void Fail(const char* what, std::string_view input, std::string_view output) {
    std::fprintf(stderr, "property failed: %s\ninput:  %s\noutput: %s\n", what,
                 text::Quote(input).c_str(), text::Quote(output).c_str());
    std::abort();
}

} // namespace velmora::fuzz
