/*
 * Checks the conversion of Telegram message entities to Discord markdown in both directions.
 * Tables of text and entities go through EntitiesToMarkdown and are compared with exact markdown,
 * first for well-formed input and then for ranges that are out of bounds. Plain text goes through
 * EscapeMarkdown, which must agree with a conversion without entities. The last two tests also
 * feed the result to MarkdownToEntities, so a change to either converter can break them.
 */
#include "src/formatting/entities_to_markdown.h"

#include "src/formatting/markdown_to_entities.h"
#include "tests/unit/formatting/formatting_test_support.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using testsupport::entity;

// Entity offsets and lengths count UTF-16 units, not bytes or characters. The optional fourth
// argument of entity is the language of a "pre" or the address of a "text_link".
struct Case {
    std::string name;
    std::string text;
    std::vector<platform::telegramMessageEntity> entities;
    std::string markdown;
};

TEST(EntitiesToMarkdownTest, BuildsDiscordMarkdown) {
    // Markdown markers must nest while entities may cross. With bold on 0 to 5 and italic on 2 to
    // 8, the italic is closed at 5 before the bold and opened again after it: **ab_cde_**_fgh_.
    // Italic is written as _ where a star would touch the stars of bold and be read as part of
    // them. In the emoji case 😀 takes units 0 and 1 and the space unit 2, so bold starts at 3; 👍🏽
    // takes four units, 8 to 11, which puts "end" at 13.
    const Case cases[] = {
        {"each style",
         "bold italic under strike secret",
         {entity("bold", 0, 4), entity("italic", 5, 6), entity("underline", 12, 5),
          entity("strikethrough", 18, 6), entity("spoiler", 25, 6)},
         "**bold** *italic* __under__ ~~strike~~ ||secret||"},
        {"code, a code block with its language, a text link",
         "run x = 1 see docs",
         {entity("code", 0, 3), entity("pre", 4, 5, "python"),
          entity("text_link", 14, 4, "https://example.com/a_(b)")},
         "`run` ```python\nx = 1\n``` see [docs](https://example.com/a%5F%28b%29)"},
        {"url, mention, hashtag and text_mention stay plain",
         "https://x.org/a_b @some_bot #tag Ann",
         {entity("url", 0, 16), entity("mention", 17, 9), entity("hashtag", 27, 4),
          entity("text_mention", 32, 3)},
         "https://x.org/a_b @some\\_bot #tag Ann"},
        {"nested: bold inside italic",
         "very bold text",
         {entity("italic", 0, 14), entity("bold", 5, 4)},
         "*very **bold** text*"},
        {"nested on the same text",
         "both",
         {entity("bold", 0, 4), entity("italic", 0, 4)},
         "**_both_**"},
        {"overlapping: closed and reopened where they cross; italic as _ beside stars",
         "abcdefgh",
         {entity("bold", 0, 5), entity("italic", 2, 6)},
         "**ab_cde_**_fgh_"},
        {"italic right before bold",
         "abcdef",
         {entity("italic", 0, 3), entity("bold", 3, 3)},
         "_abc_**def**"},
        {"white space at an entity's edge moves outside its markers",
         "say  it  now",
         {entity("italic", 3, 6)},
         "say  *it*  now"},
        {"a style around code closes before it and reopens after",
         "a b c",
         {entity("bold", 0, 5), entity("code", 2, 1)},
         "**a** `b` **c**"},
        {"text link holding bold",
         "go here",
         {entity("text_link", 0, 7, "https://e.com"), entity("bold", 3, 4)},
         "[go **here**](https://e.com)"},
        {"a text link to something Discord does not link stays text",
         "profile",
         {entity("text_link", 0, 7, "tg://user?id=1")},
         "profile"},
        {"code with backticks: a longer fence, padded",
         "`a` b",
         {entity("code", 0, 5)},
         "`` `a` b``"},
        {"a fence inside a code block is broken by a zero width space",
         "x```y",
         {entity("pre", 0, 5, "not a language!")},
         "```\nx``\u200B`y\n```"},
        {"emoji count two units: the entity after one lands on its text",
         "😀 bold 👍🏽 end",
         {entity("bold", 3, 4), entity("italic", 13, 3)},
         "😀 **bold** 👍🏽 *end*"},
        {"a URL right before a marker is fenced so that it stops there",
         "https://e.com/xbold",
         {entity("bold", 15, 4)},
         "<https://e.com/x>**bold**"},
    };
    for (const Case& c : cases) {
        // Names the failing row, as a mismatch in a table would otherwise show just the strings.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EntitiesToMarkdown({c.text, c.entities}), c.markdown);
    }
}

TEST(EntitiesToMarkdownTest, EntitiesFromAHostileClientAreClampedOrDropped) {
    // Ranges are clamped to the text and dropped when nothing is left. Offset -3 with length 5
    // ends at 2, so "he" is bold. INT64_MIN plus INT64_MAX is -1, which ends before the text,
    // while an end computed as 1 plus INT64_MAX would overflow. Offset 1 falls within the two
    // units of 😀, so the start moves on to 2 while the end stays at 3, leaving "a".
    const Case cases[] = {
        {"past the end: up to the end", "hello", {entity("bold", 2, 100)}, "he**llo**"},
        {"negative offset: from the start", "hello", {entity("bold", -3, 5)}, "**he**llo"},
        {"starting past the end", "hello", {entity("bold", 9, 2)}, "hello"},
        {"empty and negative lengths",
         "hello",
         {entity("bold", 1, 0), entity("italic", 1, -4)},
         "hello"},
        {"huge values do not overflow",
         "hello",
         {entity("bold", INT64_MAX, INT64_MAX), entity("italic", 1, INT64_MAX),
          entity("underline", INT64_MIN, INT64_MAX)},
         "h*ello*"},
        {"inside a surrogate pair: to the character's end",
         "😀ab",
         {entity("bold", 1, 2)},
         "😀**a**b"},
        {"overlapping code: the first wins",
         "abcdef",
         {entity("code", 0, 4), entity("pre", 2, 4)},
         "`abcd`ef"},
        {"white space only", "a   b", {entity("bold", 1, 3)}, "a   b"},
        {"unknown types", "hello", {entity("blink", 0, 5), entity("", 0, 5)}, "hello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EntitiesToMarkdown({c.text, c.entities}), c.markdown);
    }
}

TEST(EntitiesToMarkdownTest, PlainTextIsEscapedSoThatNothingFormats) {
    // Some characters are escaped by position: #, >, - and "1." matter at the start of a line,
    // after any indent, and stay bare in the middle of one. The dot of 3.14 is left alone because
    // no space follows it. Addresses are not escaped, since a backslash would become part of the
    // link.
    const std::pair<std::string, std::string> cases[] = {
        {"2*3*4 = 24, a_b_c, ~~no~~, ||no||, `no`", "2\\*3\\*4 = 24, a\\_b\\_c, \\~\\~no\\~\\~, "
                                                    "\\|\\|no\\|\\|, \\`no\\`"},
        {"[not](https://a.link) \\ back", "\\[not\\](https://a.link) \\\\ back"},
        {"# head\n> quote\n- item\n  1. one\n-# small\n3.14", "\\# head\n\\> quote\n\\- item\n  "
                                                              "1\\. one\n\\-# small\n3.14"},
        {"mid-line # > - 1. stay", "mid-line # > - 1. stay"},
        {"<https://embed.me> <3 <@123> <t:1700000000>",
         "\\<https://embed.me> \\<3 \\<@123> \\<t:1700000000>"},
        {"see https://e.com/a_b*c_ now.", "see https://e.com/a_b*c_ now."},
        {"Алиса_99 😀", "Алиса\\_99 😀"},
    };
    for (const auto& [text, escaped] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(EscapeMarkdown(text), escaped);
        // Converting without entities must give the same as escaping alone, so the two paths
        // cannot drift apart.
        EXPECT_EQ(EntitiesToMarkdown({text, {}}), escaped);
        // What Discord reads back is the text itself.
        const FormattedText read = MarkdownToEntities(escaped);
        EXPECT_EQ(read.Text, text);
        // Equal text is not enough: a marker that slipped through could have left an entity
        // behind.
        EXPECT_TRUE(read.Entities.empty()) << testsupport::describe(read.Entities);
    }
}

// Markdown made from entities reads back as the same text with the same styles on every unit.
TEST(EntitiesToMarkdownTest, ReadsBackAsTheSameFormatting) {
    // The crossing pairs come in both orders, italic first and bold first, because the choice
    // between * and _ depends on what stands next to the marker.
    const FormattedText cases[] = {
        {"bold italic under strike secret",
         {entity("bold", 0, 4), entity("italic", 5, 6), entity("underline", 12, 5),
          entity("strikethrough", 18, 6), entity("spoiler", 25, 6)}},
        {"abcdefgh", {entity("bold", 0, 5), entity("italic", 2, 6)}},
        {"abcdefgh", {entity("italic", 0, 5), entity("bold", 2, 6)}},
        {"abcdefgh", {entity("underline", 0, 5), entity("italic", 2, 6)}},
        {"abcdef", {entity("italic", 0, 3), entity("bold", 3, 3)}},
        {"all of it",
         {entity("bold", 0, 9), entity("italic", 0, 9), entity("underline", 0, 9),
          entity("strikethrough", 0, 9), entity("spoiler", 0, 9)}},
        {"a*b_c code `x` end",
         {entity("bold", 0, 5), entity("code", 6, 8), entity("italic", 15, 3)}},
        {"go to the docs now",
         {entity("text_link", 6, 8, "https://e.com/d"), entity("bold", 10, 4),
          entity("italic", 0, 18)}},
        {"😀 x 👍🏽 y", {entity("bold", 0, 4), entity("spoiler", 5, 6)}},
        {"line one\nline two", {entity("pre", 0, 17, "cpp")}},
        {"see https://e.com/a_b for it", {entity("italic", 0, 28)}},
    };
    for (const FormattedText& c : cases) {
        const std::string markdown = EntitiesToMarkdown(c);
        SCOPED_TRACE(markdown);
        const FormattedText read = MarkdownToEntities(markdown);
        // Stops here on a difference, because the units counted below come from the original text
        // and would not fit another one.
        ASSERT_EQ(read.Text, c.Text);
        // The last offset is the length of the text in UTF-16 units: 11 for "😀 x 👍🏽 y", where the
        // emoji take two and four.
        const std::size_t units = Utf16Offsets(c.Text).back();
        // Styles are compared unit by unit and not entity by entity, as a crossing entity is
        // written in two parts and may be read back as two: italic on 2 to 8 as 2 to 5 and 5 to 8.
        EXPECT_EQ(testsupport::coverage(read, units), testsupport::coverage(c, units))
            << testsupport::describe(read.Entities);
    }
}

} // namespace
} // namespace velmora
