// The %q quoting over arbitrary bytes.
#include "platform/base/text.h"
#include "tests/fuzz/utf8_check.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string quoted = velmora::text::Quote(input);
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
        velmora::fuzz::Fail("result is enclosed in double quotes", input, quoted);
    }
    if (!velmora::fuzz::IsValidUtf8(quoted)) {
        velmora::fuzz::Fail("result is well-formed UTF-8", input, quoted);
    }
    return 0;
}
