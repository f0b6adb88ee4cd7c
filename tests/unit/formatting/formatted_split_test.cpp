/*
 * Checks how long formatted text is cut into pieces that fit a limit, once as text with an entity
 * list and once as markdown source. The entity tests take the cut places from SplitText, called
 * with the same arguments, and compare entities as the strings that describe builds. The markdown
 * tests compare the pieces literally, and the last one parses them back with MarkdownToEntities
 * and compares the styling with that of the unsplit text, unit by unit.
 */
#include "src/formatting/formatted_split.h"

#include "src/formatting/markdown_to_entities.h"
#include "tests/unit/formatting/formatting_test_support.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using testsupport::describe;
using testsupport::entity;

TEST(SplitFormattedTest, CutsWhereSplitTextCutsAndSplitsEntitiesAtTheCut) {
    struct Case {
        std::string name;
        FormattedText text;
        std::size_t limit;
        // Length of the head, counted from the start, in which no cut may fall; 0 when there is
        // none.
        std::size_t keepWhole;
        std::vector<std::string> entities; // of each piece
    };
    // Expected offsets count from the start of their own piece. In the first row the cut falls on
    // the space at 9, so bold over 6 to 15 leaves 3 units in "hello big", and "world", which began
    // at 10, gets the other 5 from its own 0. In the emoji row the two emoji take units 0 to 3, so
    // "bold" starts at 5 and ends exactly at the limit of 9.
    const Case cases[] = {
        {"an entity crossing the cut becomes one per piece, rebased",
         {"hello big world", {entity("bold", 6, 9)}},
         10,
         0,
         {"bold@6+3", "bold@0+5"}},
        {"the space dropped at the cut belongs to neither piece",
         {"aaaa bbbb", {entity("italic", 0, 9)}},
         5,
         0,
         {"italic@0+4", "italic@0+4"}},
        {"entities wholly in one piece stay there",
         {"one two three four", {entity("code", 0, 3), entity("pre", 14, 4, "sh")}},
         9,
         0,
         {"code@0+3", "", "pre@0+4 sh"}},
        {"UTF-16: an emoji counts two towards the limit and the offsets",
         {"😀😀 bold end", {entity("bold", 5, 4), entity("italic", 10, 3)}},
         9,
         0,
         {"bold@5+4", "italic@0+3"}},
        {"the head is not cut",
         {"[DS] a b: xy z", {entity("bold", 10, 4)}},
         12,
         10,
         {"bold@10+2", "bold@0+1"}},
        {"white space alone is left out, its entity with it",
         {"abc\n   \ndef", {entity("underline", 3, 5)}},
         3,
         0,
         {"", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pieces = SplitFormatted(c.text, c.limit, TextMeasure::Utf16Units, c.keepWhole);
        const auto plain = SplitText(c.text.Text, c.limit, TextMeasure::Utf16Units, c.keepWhole);
        // Both sizes must match before the loop, which uses one index for all three lists.
        ASSERT_EQ(pieces.size(), plain.size());
        ASSERT_EQ(pieces.size(), c.entities.size());
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].Text, plain[i]);
            // An empty expected string means that the piece has no entity.
            EXPECT_EQ(describe(pieces[i].Entities), c.entities[i]) << i;
        }
    }
}

TEST(SplitFormattedTest, TooManyPiecesComesBackWhole) {
    const FormattedText text{std::string(50, 'x'), {entity("bold", 0, 50)}};
    // Fifty units at 10 a piece need at least five pieces, more than the 3 that the last argument
    // allows. The result is then one piece of 50, so the limit does not hold when the maximum is
    // exceeded.
    const auto pieces = SplitFormatted(text, 10, TextMeasure::Utf16Units, 0, 3);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].Text, text.Text);
    EXPECT_EQ(describe(pieces[0].Entities), "bold@0+50");
}

TEST(SplitMarkdownTest, WithinTheLimitTheTextGoesAsItIs) {
    // Under the limit the source must come back byte for byte, so the escape and the fence may not
    // be respelled.
    const std::string markdown = "[TG] bob: **a** \\* ```\ncode\n```";
    EXPECT_EQ(SplitMarkdown(markdown, 2000, 10), std::vector<std::string>{markdown});
}

TEST(SplitMarkdownTest, NoPieceBreaksAMarkerAndEachStaysWithinTheLimit) {
    struct Case {
        std::string name;
        std::string markdown;
        // Counts code points of the markdown source, so markers, escapes and link addresses use it
        // up too.
        std::size_t limit;
        std::size_t keepWhole;
        std::vector<std::string> pieces;
    };
    // In the link row the address with its parentheses takes 17 characters, so "[whole manual]"
    // with its 14 reaches the limit of 31 exactly, while "[read the whole]" would make 33. In the
    // escapes row the visible text is 9 long and would fit in 10, but its source is 17.
    const Case cases[] = {
        {"bold across the cut is closed and reopened",
         "[TG] a: **one two three four**",
         20,
         8,
         {"[TG] a: **one two**", "**three four**"}},
        {"a code block cut at a line break keeps its language in both",
         "```py\nline_one()\nline_two()\n```",
         24,
         0,
         {"```py\nline_one()\n```", "```py\nline_two()\n```"}},
        {"a link's text is cut, the address goes with each part",
         "[read the whole manual](https://e.com/m)",
         31,
         0,
         {"[read the](https://e.com/m)", "[whole manual](https://e.com/m)"}},
        {"escapes count: the cut comes earlier",
         "\\*\\*\\*\\* \\*\\*\\*\\*",
         10,
         0,
         {"\\*\\*\\*\\*", "\\*\\*\\*\\*"}},
        {"the head stays as it is, escapes and brackets included",
         "[TG] \\*bob\\*: ~~aaaa bbbb~~",
         24,
         14,
         {"[TG] \\*bob\\*: ~~aaaa~~", "~~bbbb~~"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pieces = SplitMarkdown(c.markdown, c.limit, c.keepWhole);
        EXPECT_EQ(pieces, c.pieces);
        for (const std::string& piece : pieces)
            EXPECT_LE(TextLength(piece, TextMeasure::CodePoints), c.limit) << piece;
    }
}

TEST(SplitMarkdownTest, LongFormattedTextReadsBackAsTheSameFormattingAcrossPieces) {
    std::string markdown;
    // The number in the address makes the links distinct, so a link that came back with a
    // neighbour's address would show up in the coverage. The whole source is about 21,000
    // characters, enough for more than ten pieces.
    for (int i = 0; i < 300; ++i)
        markdown += "word **bold *both* still** `code` ||hidden|| [link](https://e.com/" +
                    std::to_string(i) + ") ";
    const auto pieces = SplitMarkdown(markdown, 2000, 0, 100);
    ASSERT_GT(pieces.size(), 5u);
    const FormattedText whole = MarkdownToEntities(markdown);
    FormattedText joined;
    std::vector<std::size_t> cuts;
    for (const std::string& piece : pieces) {
        // The comparison in the second factor is 0 for the last piece, which may be short; the
        // others must be longer than 1800.
        ASSERT_LE(TextLength(piece, TextMeasure::CodePoints), 2000u);
        // Nearly full: the markers and escapes are not counted twice.
        EXPECT_GT(TextLength(piece, TextMeasure::CodePoints) + 200,
                  2000u * (&piece != &pieces.back()));
        FormattedText read = MarkdownToEntities(piece);
        if (!joined.Text.empty()) {
            cuts.push_back(joined.Text.size());
            joined.Text += ' '; // the space dropped at each cut
        }
        // Measured after the separating space is added and before the piece's text, so it is the
        // place where this piece begins in the joined text.
        const auto shift = static_cast<std::int64_t>(Utf16Offsets(joined.Text).back());
        for (auto& e : read.Entities) {
            e.Offset += shift;
            joined.Entities.push_back(e);
        }
        joined.Text += read.Text;
    }
    ASSERT_EQ(joined.Text, whole.Text);
    const std::size_t units = Utf16Offsets(joined.Text).back();
    auto expected = testsupport::coverage(whole, units);
    // A cut inside bold text drops a space that was bold in the whole text, while the space put
    // back in the joined text has no style.
    for (std::size_t cut : cuts)
        expected[cut].clear(); // ASCII only: bytes and units agree
    EXPECT_EQ(testsupport::coverage(joined, units), expected);
}

} // namespace
} // namespace velmora
