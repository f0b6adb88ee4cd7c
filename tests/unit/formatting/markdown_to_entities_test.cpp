/*
 * Checks how Discord markdown is read into plain text and a list of entities that count in UTF-16
 * units. A table pairs inputs with the text left once the markers are gone and with the entities
 * written out by describe, so their order is checked as well. A second test feeds in very deep
 * nesting and asks just that the entities stay inside the text.
 */
#include "src/formatting/markdown_to_entities.h"

#include "tests/unit/formatting/formatting_test_support.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(MarkdownToEntitiesTest, ReadsDiscordMarkdownAsEntities) {
    struct Case {
        std::string markdown;
        std::string text;
        std::string entities;
    };
    // Where the text equals the input and the entities are empty, the markers were taken as
    // ordinary characters. In the emoji row the first emoji and its space take 3 units, so bold
    // starts at 3; the thumb and its skin tone are two code points of 2 units each, which puts
    // "end" at 13. In "****" the outer asterisks are the markers and the inner two are the text.
    const Case cases[] = {
        // The set, one by one.
        {"**bold** *it* _it_ __under__ ~~gone~~ ||secret||", "bold it it under gone secret",
         "bold@0+4, italic@5+2, italic@8+2, underline@11+5, strikethrough@17+4, spoiler@22+6"},
        {"run `ls -l` now", "run ls -l now", "code@4+5"},
        {"```cpp\nint x;\n```", "int x;", "pre@0+6 cpp"},
        {"```\nplain\nblock\n\n```", "plain\nblock", "pre@0+11"},
        {"```one line```", "one line", "pre@0+8"},
        {"see [the docs](https://e.com/d_(x)) ok", "see the docs ok",
         "text_link@4+8 https://e.com/d_(x)"},
        {"[angled](<https://e.com/a>)", "angled", "text_link@0+6 https://e.com/a"},
        {"[spaced](<https://e.com/a b>)", "[spaced](<https://e.com/a b>)", ""},
        // Nesting.
        {"***both***", "both", "italic@0+4, bold@0+4"},
        {"**bold *and italic* here**", "bold and italic here", "bold@0+20, italic@5+10"},
        {"||**[link](https://e.com)**||", "link",
         "spoiler@0+4, bold@0+4, text_link@0+4 https://e.com"},
        {"__*under italic*__", "under italic", "underline@0+12, italic@0+12"},
        // Escapes and things that are not formatting.
        {"\\*not\\* \\_this\\_ \\`either\\` \\\\", "*not* _this_ `either` \\", ""},
        {"\\a \\1 stay", "\\a \\1 stay", ""},
        {"2 * 3 * 4", "2 * 3 * 4", ""},
        {"*no closing", "*no closing", ""},
        {"* spaced *", "* spaced *", ""},
        {"snake_case_name", "snake_case_name", ""},
        {"https://e.com/_a_*b*", "https://e.com/_a_*b*", ""},
        {"<https://e.com/x_y_>", "https://e.com/x_y_", ""},
        {"[mail](mailto:a@b.c) [rel](/path)", "[mail](mailto:a@b.c) [rel](/path)", ""},
        {"`*not bold*`", "*not bold*", "code@0+10"},
        {"`` `a` ``", "`a`", "code@0+3"},
        {"`` a`b ``", " a`b ", "code@0+5"},
        {"# heading\n> quote\n- list", "# heading\n> quote\n- list", ""},
        {"<@123> <:wave:42>", "<@123> <:wave:42>", ""},
        // UTF-16 offsets: an emoji outside the BMP counts two.
        {"😀 **bold** 👍🏽 *end*", "😀 bold 👍🏽 end", "bold@3+4, italic@13+3"},
        {"**Привет** мир", "Привет мир", "bold@0+6"},
        // Empty and broken.
        {"", "", ""},
        {"****", "**", "italic@0+2"},
        {"``````", "``````", ""},
        {"**unclosed `code", "**unclosed `code", ""},
    };
    for (const Case& c : cases) {
        // The rows have no names, so the input itself identifies a failing one.
        SCOPED_TRACE(c.markdown);
        const FormattedText read = MarkdownToEntities(c.markdown);
        EXPECT_EQ(read.Text, c.text);
        EXPECT_EQ(testsupport::describe(read.Entities), c.entities);
    }
}

TEST(MarkdownToEntitiesTest, LongRunsOfMarkersReadWithinTheText) {
    std::string markdown;
    // Two markers open in each round and close in mirrored order below, which nests 10,000 pairs
    // around a single x. A reader that recursed per pair would go that deep.
    for (int i = 0; i < 5000; ++i)
        markdown += "||**";
    markdown += "x";
    for (int i = 0; i < 5000; ++i)
        markdown += "**||";
    const FormattedText read = MarkdownToEntities(markdown);
    EXPECT_NE(read.Text.find('x'), std::string::npos);
    const auto units = static_cast<std::int64_t>(Utf16Offsets(read.Text).back());
    // The exact result is left open, but an empty entity or one that ends past the text fails. The
    // length is taken in UTF-16 units because offsets are.
    for (const auto& e : read.Entities)
        ASSERT_TRUE(e.Offset >= 0 && e.Length > 0 && e.Offset + e.Length <= units);
}

} // namespace
} // namespace velmora
