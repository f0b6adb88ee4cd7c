/*
 * Cuts a long message into pieces that fit a limit, either as text with entities or as Discord
 * markdown. Both ways ask CutText where to cut, take the slice up to End and go on from Resume, so
 * whatever lies between the two is dropped. The markdown way parses the body into entities, slices
 * those and renders each slice on its own, which closes and reopens styles at a cut. Blank pieces
 * are left out, and too many pieces give the input back whole.
 */
#include "src/formatting/formatted_split.h"

#include "src/formatting/entities_to_markdown.h"
#include "src/formatting/markdown_to_entities.h"

#include <optional>

namespace velmora {
namespace {

bool whiteOnly(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

} // namespace

// UTF-8 takes at most four bytes per code point, so size / 4 is a cheap lower bound on the length:
// with limit 2000 and maxPieces 3, a text of 24004 bytes comes back before any cutting. The
// SIZE_MAX test keeps the product from overflowing at the default.
std::vector<FormattedText> SplitFormatted(const FormattedText& text, std::size_t limit,
                                          TextMeasure measure, std::size_t keepWhole,
                                          std::size_t maxPieces) {
    // The same rules as SplitText, step for step, so the pieces' texts are the same.
    if (maxPieces != SIZE_MAX && limit > 0 && text.Text.size() / 4 > limit * maxPieces)
        return {text};
    std::vector<FormattedText> pieces;
    // Kept even when blank, so that a text of nothing but white space still yields one piece.
    std::optional<FormattedText> first;
    auto add = [&](FormattedText piece) {
        if (!first)
            first = piece;
        if (!whiteOnly(piece.Text))
            pieces.push_back(std::move(piece));
    };
    FormattedText rest = text;
    while (TextLength(rest.Text, measure) > limit) {
        const TextCut cut = CutText(rest.Text, limit, measure, keepWhole);
        add(SliceFormatted(rest, 0, cut.End));
        rest = SliceFormatted(rest, cut.Resume, rest.Text.size());
        // The protected head lies in the first piece only; later cuts are free.
        keepWhole = 0;
        if (pieces.size() > maxPieces)
            return {text};
    }
    add(std::move(rest));
    if (pieces.size() > maxPieces)
        return {text};
    // add has run at least once by now, so first holds a value here.
    if (pieces.empty())
        pieces.push_back(std::move(*first));
    return pieces;
}

std::vector<std::string> SplitMarkdown(std::string_view markdown, std::size_t limit,
                                       std::size_t keepWhole, std::size_t maxPieces) {
    constexpr auto kMeasure = TextMeasure::CodePoints;
    if (TextLength(markdown, kMeasure) <= limit)
        return {std::string(markdown)};
    if (maxPieces != SIZE_MAX && limit > 0 && markdown.size() / 4 > limit * maxPieces)
        return {std::string(markdown)};
    // substr throws when its start is past the end, so the clamp must come before the body is
    // taken below.
    keepWhole = std::min(keepWhole, markdown.size());
    const std::string_view head = markdown.substr(0, keepWhole);
    const std::size_t headLength = TextLength(head, kMeasure);
    // A head that leaves no room is cut as plain text would be.
    if (headLength >= limit)
        return SplitText(markdown, limit, kMeasure, keepWhole, maxPieces);

    FormattedText rest = MarkdownToEntities(markdown.substr(keepWhole));
    std::vector<std::string> pieces;
    bool firstPiece = true;
    // The head goes in before the blank test, so a visible head keeps a first piece whose body is
    // blank. Clearing firstPiece also gives later pieces the full limit.
    auto add = [&](std::string piece) {
        if (firstPiece)
            piece.insert(0, head);
        firstPiece = false;
        if (!whiteOnly(piece))
            pieces.push_back(std::move(piece));
    };
    for (;;) {
        const std::size_t budget = firstPiece ? limit - headLength : limit;
        std::string rendered = EntitiesToMarkdown(rest);
        if (TextLength(rendered, kMeasure) <= budget) {
            add(std::move(rendered));
            break;
        }
        // The markers and escapes take room too: the shown text is cut shorter until its
        // markdown fits.
        std::size_t shown = std::min(budget, TextLength(rest.Text, kMeasure) - 1);
        TextCut cut{};
        // Each round shrinks shown by at least one, so the loop ends. With budget and shown at
        // 2000 and 2500 rendered, the next try is min(1999, 1600) = 1600. The division can reach
        // 0, hence the floor of 1 passed to CutText.
        for (;;) {
            cut = CutText(rest.Text, std::max<std::size_t>(shown, 1), kMeasure);
            rendered = EntitiesToMarkdown(SliceFormatted(rest, 0, cut.End));
            const std::size_t length = TextLength(rendered, kMeasure);
            if (length <= budget || shown <= 1)
                break;
            // In proportion, and at least one less.
            shown = std::min(shown - 1, shown * budget / length);
        }
        add(std::move(rendered));
        rest = SliceFormatted(rest, cut.Resume, rest.Text.size());
        if (pieces.size() > maxPieces)
            return {std::string(markdown)};
        if (rest.Text.empty())
            break;
    }
    // The last piece is added just before the loop is left, past the check inside it, so the count
    // is tested again.
    if (pieces.size() > maxPieces)
        return {std::string(markdown)};
    if (pieces.empty())
        return {std::string(markdown)};
    return pieces;
}

} // namespace velmora
