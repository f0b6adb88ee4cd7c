// Discord's markup turned into names, over arbitrary text.
#include "src/discord_listener/mentions_as_names.h"
#include "tests/fuzz/utf8_check.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Known ids are those ending in an even digit; their names hold markup of their own, which must
// not be read again.
std::optional<std::string> nameOf(std::string_view id) {
    if (id.empty() || (id.back() - '0') % 2 != 0)
        return std::nullopt;
    return "n<@" + std::string(id) + ">é";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    velmora::MentionNames names;
    names.User = nameOf;
    names.Channel = nameOf;
    names.Role = nameOf;
    const std::string named = velmora::mentionsAsNames(input, names);
    if (velmora::fuzz::IsValidUtf8(input) && !velmora::fuzz::IsValidUtf8(named)) {
        velmora::fuzz::Fail("well-formed UTF-8 stays well-formed", input, named);
    }
    // Without names only emoji and timestamps change, and only when there are some.
    const std::string unnamed = velmora::mentionsAsNames(input, velmora::MentionNames{});
    const bool timeOrEmoji = input.find("<:") != std::string_view::npos ||
                             input.find("<a:") != std::string_view::npos ||
                             input.find("<t:") != std::string_view::npos;
    if (!timeOrEmoji && unnamed != input) {
        velmora::fuzz::Fail("unknown ids stay as they were", input, unnamed);
    }
    return 0;
}
