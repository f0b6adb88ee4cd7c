// Discord markdown read as Telegram entities, and the markdown split, over arbitrary text.
#include "src/formatting/entities_to_markdown.h"
#include "src/formatting/formatted_split.h"
#include "src/formatting/markdown_to_entities.h"
#include "tests/fuzz/utf8_check.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void checkEntities(const velmora::FormattedText& read, std::string_view input) {
    const auto units = static_cast<std::int64_t>(velmora::Utf16Offsets(read.Text).back());
    for (const auto& entity : read.Entities) {
        if (entity.Offset < 0 || entity.Length <= 0 || entity.Offset + entity.Length > units)
            velmora::fuzz::Fail("entities lie within the text", input, read.Text);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const velmora::FormattedText read = velmora::MarkdownToEntities(input);
    checkEntities(read, input);
    const bool valid = velmora::fuzz::IsValidUtf8(input);
    if (valid && !velmora::fuzz::IsValidUtf8(read.Text))
        velmora::fuzz::Fail("well-formed UTF-8 stays well-formed", input, read.Text);
    // Markdown written from what was read shows the same text again.
    const std::string written = velmora::EntitiesToMarkdown(read);
    const velmora::FormattedText again = velmora::MarkdownToEntities(written);
    if (valid && velmora::fuzz::WithoutZeroWidthSpaces(again.Text) !=
                     velmora::fuzz::WithoutZeroWidthSpaces(read.Text))
        velmora::fuzz::Fail("written markdown reads back as the same text", input, written);
    for (const std::string& piece : velmora::SplitMarkdown(input, 64, 0, SIZE_MAX)) {
        if (valid && !velmora::fuzz::IsValidUtf8(piece))
            velmora::fuzz::Fail("pieces are well-formed UTF-8", input, piece);
    }
    return 0;
}
