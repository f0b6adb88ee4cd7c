// The relay codec over arbitrary rows: whatever it reads back encodes to a row that reads back
// the same.
#include "src/relay/relay_codec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto relay = velmora::decodeRelay(input);
    if (!relay)
        return 0;
    auto again = velmora::decodeRelay(velmora::encodeRelay(*relay));
    if (!again || !(*again == *relay))
        std::abort();
    return 0;
}
