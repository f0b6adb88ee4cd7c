// Multipart file-name escaping over arbitrary names.
#include "platform/http/multipart_name.h"
#include "tests/fuzz/utf8_check.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string escaped = velmora::platform::EscapeMultipartFileName(input);
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        const auto byte = static_cast<unsigned char>(escaped[i]);
        if (byte < 0x20 || byte == 0x7f) {
            velmora::fuzz::Fail("no control byte", input, escaped);
        }
        if (escaped[i] == '"') {
            velmora::fuzz::Fail("no unescaped double quote", input, escaped);
        }
        if (escaped[i] == '\\') {
            // A backslash only ever escapes the next byte, so the name cannot end the quoted
            // string.
            if (i + 1 == escaped.size() || (escaped[i + 1] != '\\' && escaped[i + 1] != '"')) {
                velmora::fuzz::Fail("a backslash escapes a backslash or a quote", input, escaped);
            }
            ++i;
        }
    }
    return 0;
}
