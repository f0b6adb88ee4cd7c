/*
 * Keeps entities in step with their text while it is sliced or prefixed, and measures links. Text
 * is cut by bytes but entities count UTF-16 units, so SliceFormatted and PrependPlain both go
 * through the table from Utf16Offsets to convert.
 */
#include "src/formatting/formatted_text.h"

#include "platform/base/text.h"

#include <algorithm>

namespace velmora {

std::vector<std::size_t> Utf16Offsets(std::string_view text) {
    // One extra slot lets the end of the text be looked up like any other position. An "a"
    // followed by a four-byte character beyond U+FFFF gives 0, 1, 1, 1, 1, 3.
    std::vector<std::size_t> units(text.size() + 1, 0);
    std::size_t at = 0;
    std::size_t count = 0;
    while (at < text.size()) {
        const text::Decoded decoded = text::DecodeUtf8(text.substr(at));
        for (std::size_t i = 0; i < decoded.length; ++i)
            units[at + i] = count;
        count += decoded.codePoint > 0xFFFF ? 2 : 1;
        at += decoded.length;
    }
    units[text.size()] = count;
    return units;
}

FormattedText SliceFormatted(const FormattedText& text, std::size_t begin, std::size_t end) {
    FormattedText piece;
    end = std::min(end, text.Text.size());
    // Clamped after end, so a begin past it gives an empty piece instead of a wrapped length.
    begin = std::min(begin, end);
    piece.Text = text.Text.substr(begin, end - begin);
    if (text.Entities.empty())
        return piece;
    const std::vector<std::size_t> units = Utf16Offsets(text.Text);
    const auto from = static_cast<std::int64_t>(units[begin]);
    const auto to = static_cast<std::int64_t>(units[end]);
    for (const platform::telegramMessageEntity& entity : text.Entities) {
        // For a slice covering units 5 to 10, an entity at 3 with length 5 is cut to 5..8 and
        // stored as offset 0, length 3. One that merely touches the slice's edge has stop <= start
        // and is skipped.
        const std::int64_t start = std::max(entity.Offset, from);
        const std::int64_t stop = std::min(entity.Offset + entity.Length, to);
        if (stop <= start)
            continue;
        platform::telegramMessageEntity clipped = entity;
        clipped.Offset = start - from;
        clipped.Length = stop - start;
        piece.Entities.push_back(std::move(clipped));
    }
    return piece;
}

FormattedText PrependPlain(std::string_view prefix, FormattedText text) {
    // The last table entry is the whole prefix in units, not bytes: a prefix of one two-byte
    // letter and ": " shifts by 3, not 4.
    const auto shift = static_cast<std::int64_t>(Utf16Offsets(prefix).back());
    for (platform::telegramMessageEntity& entity : text.Entities)
        entity.Offset += shift;
    text.Text.insert(0, prefix);
    return text;
}

std::size_t DiscordUrlLength(std::string_view text) {
    std::size_t scheme = 0;
    if (text.starts_with("https://"))
        scheme = 8;
    else if (text.starts_with("http://"))
        scheme = 7;
    else
        return 0;
    std::size_t end = scheme;
    while (end < text.size() && text[end] != '<' && text[end] != ' ' && text[end] != '\t' &&
           text[end] != '\n' && text[end] != '\r' && text[end] != '\f' && text[end] != '\v')
        ++end;
    // The last character may not be one that usually ends a sentence around a link.
    constexpr std::string_view kNotLast = ".,:;\"')]";
    while (end > scheme && kNotLast.find(text[end - 1]) != std::string_view::npos)
        --end;
    return end > scheme ? end : 0;
}

} // namespace velmora
