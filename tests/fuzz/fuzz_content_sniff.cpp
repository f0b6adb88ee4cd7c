// Content sniffing over arbitrary leading bytes of a download.
#include "platform/media/mime_sniff.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (velmora::platform::SniffContentType(input).empty()) {
        std::abort(); // a type is always given
    }
    return 0;
}
