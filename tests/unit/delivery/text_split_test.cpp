#include "src/delivery/text_split.h"

#include "platform/base/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace velmora {
namespace {

using Pieces = std::vector<std::string>;

bool isBlank(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Whether text is the pieces in order, with nothing but white space between them (the line
// break or space of a cut, or a piece of white space alone that was left out).
bool joinsTo(std::string_view text, const Pieces& pieces, std::size_t i) {
    if (i == pieces.size())
        return std::all_of(text.begin(), text.end(), isBlank);
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
        if (text.substr(skip).starts_with(pieces[i]) &&
            joinsTo(text.substr(skip + pieces[i].size()), pieces, i + 1))
            return true;
        if (skip < text.size() && !isBlank(text[skip]))
            return false;
    }
    return false;
}

void expectLossless(std::string_view text, const Pieces& pieces, std::size_t limit,
                    TextMeasure measure) {
    for (std::size_t i = 0; i < pieces.size(); ++i)
        EXPECT_LE(TextLength(pieces[i], measure), limit) << "piece " << i;
    EXPECT_TRUE(joinsTo(text, pieces, 0)) << "pieces lost or doubled text";
}

TEST(SplitText, CutsAtLineBreakThenSpaceThenCharacter) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        TextMeasure measure;
        std::size_t keepWhole;
        Pieces pieces;
    };
    const auto cp = TextMeasure::CodePoints;
    const auto u16 = TextMeasure::Utf16Units;
    const Case cases[] = {
        {"within the limit", "hello", 5, cp, 0, {"hello"}},
        {"empty", "", 5, cp, 0, {""}},
        {"exactly the limit", "abcd", 4, cp, 0, {"abcd"}},
        {"line break", "aaaa\nbbbb cc", 8, cp, 0, {"aaaa", "bbbb cc"}},
        {"line break before a later space", "aa\nbb cc dd", 8, cp, 0, {"aa", "bb cc dd"}},
        {"crlf dropped whole", "abc\r\ndef", 5, cp, 0, {"abc", "def"}},
        {"line break right at the limit", "abcd\nef", 4, cp, 0, {"abcd", "ef"}},
        {"trailing line break at the limit", "abcd\n", 4, cp, 0, {"abcd"}},
        {"space", "aaa bbb ccc", 8, cp, 0, {"aaa bbb", "ccc"}},
        {"space right at the limit", "abcd efgh", 4, cp, 0, {"abcd", "efgh"}},
        {"no break at all", "abcdefghij", 4, cp, 0, {"abcd", "efgh", "ij"}},
        {"cyrillic by characters", "привет мир", 8, cp, 0, {"привет", "мир"}},
        {"cyrillic without spaces", "абвгдеж", 3, cp, 0, {"абв", "где", "ж"}},
        {"4-byte emoji is one code point", "abc😀def", 4, cp, 0, {"abc😀", "def"}},
        {"4-byte emoji is two UTF-16 units", "abc😀def", 4, u16, 0, {"abc", "😀de", "f"}},
        {"emoji only, UTF-16", "😀😀😀", 4, u16, 0, {"😀😀", "😀"}},
        {"skin tone stays with its emoji", "abc👍🏽", 4, cp, 0, {"abc", "👍🏽"}},
        {"ZWJ family kept whole",
         "ab👨‍👩‍👧cd",
         6,
         cp,
         0,
         {"ab", "👨‍👩‍👧c", "d"}},
        {"ZWJ family fits", "ab👨‍👩‍👧cd", 7, cp, 0, {"ab👨‍👩‍👧", "cd"}},
        {"variation selector stays", "abc✍️", 4, cp, 0, {"abc", "✍️"}},
        {"keycap stays", "ab1️⃣", 3, cp, 0, {"ab", "1️⃣"}},
        {"flags split between pairs", "ab🇩🇪🇫🇷", 3, cp, 0, {"ab", "🇩🇪", "🇫🇷"}},
        {"white space alone is left out", "abc    def", 3, cp, 0, {"abc", "def"}},
        {"white space within the limit stays", "  ", 3, cp, 0, {"  "}},
        {"sequence longer than the limit is cut",
         "👨‍👩‍👧",
         3,
         cp,
         0,
         {"👨‍👩", "‍👧"}},
        {"head is not cut at its own space",
         "[TG] A: xxxxxxxx",
         10,
         cp,
         8,
         {"[TG] A: xx", "xxxxxx"}},
        {"head kept, later space used", "[TG] A: xxx yyyy", 12, cp, 8, {"[TG] A: xxx", "yyyy"}},
        {"without a head the first space wins",
         "[TG] A: xxxxxxxx",
         10,
         cp,
         0,
         {"[TG] A:", "xxxxxxxx"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Pieces pieces = SplitText(c.text, c.limit, c.measure, c.keepWhole);
        EXPECT_EQ(pieces, c.pieces);
    }
}

TEST(SplitText, DiscordAndTelegramLimits) {
    // 1,999 letters, a space, then more: the space is the cut.
    const std::string longWord(1999, 'a');
    EXPECT_EQ(SplitText(longWord + " tail", 2000, TextMeasure::CodePoints),
              (Pieces{longWord, "tail"}));
    // 2,000 Cyrillic letters are 4,000 bytes but fit Discord's 2,000 characters.
    std::string cyrillic;
    for (int i = 0; i < 2000; ++i)
        cyrillic += "ж";
    EXPECT_EQ(SplitText(cyrillic, 2000, TextMeasure::CodePoints).size(), 1u);
    // 2,049 emoji are 4,098 UTF-16 units: one over Telegram's 4,096.
    std::string emoji;
    for (int i = 0; i < 2049; ++i)
        emoji += "😀";
    const Pieces pieces = SplitText(emoji, 4096, TextMeasure::Utf16Units);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(TextLength(pieces[0], TextMeasure::Utf16Units), 4096u);
    EXPECT_EQ(pieces[1], "😀");
}

TEST(SplitText, TooManyPiecesGiveTheTextBackWhole) {
    const std::string ten(40, 'a');
    EXPECT_EQ(SplitText(ten, 4, TextMeasure::CodePoints, 0, 10).size(), 10u);
    const std::string eleven(41, 'a');
    EXPECT_EQ(SplitText(eleven, 4, TextMeasure::CodePoints, 0, 10), (Pieces{eleven}));
    const std::string huge(1 << 20, 'a');
    EXPECT_EQ(SplitText(huge, 2000, TextMeasure::CodePoints, 0, 10), (Pieces{huge}));
}

TEST(SplitText, NothingLostOrDoubledAndNoCutInsideASequence) {
    const std::vector<std::string> alphabet = {"a",    "b",  " ",        "\n",
                                               "ж",    "😀",  "👍🏽", "👨‍👩‍👧",
                                               "\r\n", "🇩🇪", "✍️",   "  "};
    std::mt19937 random(1234);
    for (int round = 0; round < 500; ++round) {
        std::string text;
        const int length = static_cast<int>(random() % 80);
        for (int i = 0; i < length; ++i)
            text += alphabet[random() % alphabet.size()];
        const std::size_t limit = 3 + random() % 20;
        for (TextMeasure measure : {TextMeasure::CodePoints, TextMeasure::Utf16Units}) {
            SCOPED_TRACE(text);
            const Pieces pieces = SplitText(text, limit, measure);
            for (const std::string& piece : pieces) {
                // Every piece is whole UTF-8.
                std::string_view rest = piece;
                while (!rest.empty()) {
                    const text::Decoded decoded = text::DecodeUtf8(rest);
                    ASSERT_TRUE(decoded.valid) << piece;
                    rest.remove_prefix(decoded.length);
                }
            }
            expectLossless(text, pieces, limit, measure);
        }
    }
}

TEST(TextLength, CountsCodePointsOrUtf16Units) {
    struct Case {
        std::string text;
        std::size_t codePoints, utf16;
    };
    const Case cases[] = {
        {"", 0, 0}, {"abc", 3, 3}, {"жж", 2, 2}, {"😀", 1, 2}, {"👍🏽", 2, 4}, {"\xff", 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TextLength(c.text, TextMeasure::CodePoints), c.codePoints) << c.text;
        EXPECT_EQ(TextLength(c.text, TextMeasure::Utf16Units), c.utf16) << c.text;
    }
}

} // namespace
} // namespace velmora
