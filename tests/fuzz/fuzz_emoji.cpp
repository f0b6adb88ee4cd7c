// Emoji normalisation over arbitrary bytes.
#include "platform/base/text.h"
#include "src/relay/emoji.h"
#include "tests/fuzz/utf8_check.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string once = velmora::normalizeEmoji(input);
    if (!velmora::fuzz::IsValidUtf8(once)) {
        velmora::fuzz::Fail("result is well-formed UTF-8", input, once);
    }
    // Trimming comes before dropping, so white space that stood next to a dropped selector can
    // end up at an edge of the result; a second pass only trims that away.
    const std::string twice = velmora::normalizeEmoji(once);
    if (twice != velmora::text::TrimSpace(once)) {
        velmora::fuzz::Fail("a second pass only trims", once, twice);
    }
    return 0;
}
