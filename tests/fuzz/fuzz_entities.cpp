// Telegram entities written as Discord markdown, over arbitrary texts and entity lists (a
// hostile client's offsets included).
#include "src/formatting/entities_to_markdown.h"
#include "src/formatting/markdown_to_entities.h"
#include "tests/fuzz/utf8_check.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr const char* kTypes[] = {"bold",      "italic", "underline", "strikethrough",
                                  "spoiler",   "code",   "pre",       "text_link",
                                  "text_link", "url",    "mention",   "blockquote"};

} // namespace

// The text up to the first NUL; after it, six bytes per entity: its type, a signed 16-bit
// offset and a signed 16-bit length, and a byte choosing a URL or language.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    velmora::FormattedText text;
    text.Text = std::string(input.substr(0, nul));
    for (std::size_t at = nul == std::string_view::npos ? size : nul + 1; at + 6 <= size; at += 6) {
        velmora::platform::telegramMessageEntity entity;
        entity.Type = kTypes[data[at] % std::size(kTypes)];
        std::int16_t offset = 0, length = 0;
        std::memcpy(&offset, data + at + 1, 2);
        std::memcpy(&length, data + at + 3, 2);
        entity.Offset = offset;
        entity.Length = length;
        if (entity.Type == "text_link")
            entity.Url = data[at + 5] % 2 ? "https://e.com/a_(b)*c" : "tg://user?id=1";
        if (entity.Type == "pre")
            entity.Language = data[at + 5] % 2 ? "c++" : "not a\nlanguage";
        text.Entities.push_back(std::move(entity));
    }
    const std::string markdown = velmora::EntitiesToMarkdown(text);
    if (!velmora::fuzz::IsValidUtf8(text.Text))
        return 0;
    if (!velmora::fuzz::IsValidUtf8(markdown))
        velmora::fuzz::Fail("well-formed UTF-8 stays well-formed", text.Text, markdown);
    // Whatever the entities, Discord shows the text itself (but for the zero width spaces that
    // keep markers apart): nothing formats by accident and no marker is left over.
    const velmora::FormattedText read = velmora::MarkdownToEntities(markdown);
    if (velmora::fuzz::WithoutZeroWidthSpaces(read.Text) !=
        velmora::fuzz::WithoutZeroWidthSpaces(text.Text))
        velmora::fuzz::Fail("the markdown shows the text as it was", text.Text, markdown);
    return 0;
}
