#include "src/delivery/text_split.h"

#include "platform/base/text.h"

#include <optional>

namespace velmora {
namespace {

std::size_t unitsOf(char32_t codePoint, TextMeasure measure) {
    return measure == TextMeasure::Utf16Units && codePoint > 0xFFFF ? 2 : 1;
}

bool isRegionalIndicator(char32_t c) {
    return c >= 0x1F1E6 && c <= 0x1F1FF;
}

// Code points that attach to the one before them: cutting in front of one would break an
// emoji sequence or a combined letter.
bool attachesToPrevious(char32_t c) {
    return c == 0x200D                       // zero width joiner
           || (c >= 0xFE00 && c <= 0xFE0F)   // variation selectors
           || (c >= 0xE0100 && c <= 0xE01EF) // variation selectors supplement
           || (c >= 0x1F3FB && c <= 0x1F3FF) // skin tones
           || (c >= 0xE0020 && c <= 0xE007F) // tag sequences (subdivision flags)
           || (c >= 0x0300 && c <= 0x036F)   // combining diacritics
           || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) // combining marks for symbols, keycap U+20E3 among them
           || (c >= 0xFE20 && c <= 0xFE2F);
}

// Where to cut text, whose length exceeds limit.
TextCut findCut(std::string_view text, std::size_t limit, TextMeasure measure,
                std::size_t keepWhole) {
    std::optional<TextCut> lineBreak, space;
    std::optional<std::size_t> clusterBoundary;
    std::size_t count = 0;
    std::size_t at = 0;
    char32_t previous = 0;
    std::size_t regionalRun = 0; // regional indicators right before `at`
    while (at < text.size()) {
        const text::Decoded decoded = text::DecodeUtf8(text.substr(at));
        const char32_t c = decoded.codePoint;
        const bool cuttable = at > 0 && at >= keepWhole;
        if (cuttable) {
            const bool splitsFlag = isRegionalIndicator(c) && regionalRun % 2 == 1;
            if (!attachesToPrevious(c) && previous != 0x200D && !splitsFlag)
                clusterBoundary = at;
        }
        const bool fits = count + unitsOf(c, measure) <= limit;
        // A line break or space right at the limit is as good a cut as one before it.
        if (at >= keepWhole && at > 0 && (c == '\n' || c == ' ')) {
            std::size_t end = at;
            if (c == '\n' && text[end - 1] == '\r' && end - 1 > 0)
                --end;
            (c == '\n' ? lineBreak : space) = TextCut{end, at + 1};
        }
        if (!fits)
            break;
        count += unitsOf(c, measure);
        regionalRun = isRegionalIndicator(c) ? regionalRun + 1 : 0;
        previous = c;
        at += decoded.length;
    }
    if (lineBreak)
        return *lineBreak;
    if (space)
        return *space;
    // The code point that did not fit starts a new piece unless it belongs to the one before.
    if (clusterBoundary)
        return {*clusterBoundary, *clusterBoundary};
    // Else the last code point that fits; with a limit below one character, that character.
    const std::size_t end = at > 0 ? at : text::DecodeUtf8(text).length;
    return {end, end};
}

} // namespace

TextCut CutText(std::string_view text, std::size_t limit, TextMeasure measure,
                std::size_t keepWhole) {
    return findCut(text, limit, measure, keepWhole);
}

std::size_t TextLength(std::string_view text, TextMeasure measure) {
    std::size_t count = 0;
    while (!text.empty()) {
        const text::Decoded decoded = text::DecodeUtf8(text);
        count += unitsOf(decoded.codePoint, measure);
        text.remove_prefix(decoded.length);
    }
    return count;
}

std::vector<std::string> SplitText(std::string_view text, std::size_t limit, TextMeasure measure,
                                   std::size_t keepWhole, std::size_t maxPieces) {
    const std::string_view whole = text;
    // A piece holds at most limit code points, and a code point takes at most four bytes: a
    // text this long needs more pieces than allowed, without counting.
    if (maxPieces != SIZE_MAX && limit > 0 && text.size() / 4 > limit * maxPieces)
        return {std::string(whole)};
    std::vector<std::string> pieces;
    std::optional<std::string_view> first;
    auto add = [&](std::string_view piece) {
        if (!first)
            first = piece;
        // Neither service posts a text of white space alone.
        if (piece.find_first_not_of(" \t\r\n") != std::string_view::npos)
            pieces.emplace_back(piece);
    };
    while (TextLength(text, measure) > limit) {
        TextCut cut = findCut(text, limit, measure, keepWhole);
        add(text.substr(0, cut.End));
        text.remove_prefix(cut.Resume);
        keepWhole = 0;
        if (pieces.size() > maxPieces)
            return {std::string(whole)};
    }
    add(text);
    if (pieces.size() > maxPieces)
        return {std::string(whole)};
    if (pieces.empty()) // white space alone (or nothing): the service judges it
        pieces.emplace_back(*first);
    return pieces;
}

} // namespace velmora
