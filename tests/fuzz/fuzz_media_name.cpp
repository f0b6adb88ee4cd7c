// Display names and extensions of arbitrary media URLs.
#include "src/media_fetcher/media_name.h"
#include "tests/fuzz/utf8_check.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto name = velmora::mediaDisplayName(input);
    if (!name) {
        return 0;
    }
    // The last path element: never empty, never holding a slash.
    if (name->empty() || name->find('/') != std::string::npos) {
        velmora::fuzz::Fail("display name is one non-empty path element", input, *name);
    }
    const std::string ext = velmora::mediaExtension(*name);
    if (!ext.empty() &&
        (ext.front() != '.' || !name->ends_with(ext) || ext.find('.', 1) != std::string::npos)) {
        velmora::fuzz::Fail("extension is the suffix from the last dot", *name, ext);
    }
    return 0;
}
