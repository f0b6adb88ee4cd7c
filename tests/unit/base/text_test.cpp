#include "platform/base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velmora::text {
namespace {

using namespace std::string_view_literals;

struct QuoteCase {
    const char* name;
    std::string_view input;
    std::string_view quoted;
};

// Failures and listings show each case's name, not a dump of its bytes.
void PrintTo(const QuoteCase& c, std::ostream* out) {
    *out << c.name;
}

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, MatchesPercentQForm) {
    EXPECT_EQ(Quote(GetParam().input), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Text, QuoteTest,
    testing::Values(
        QuoteCase{"Empty", ""sv, R"("")"sv},
        QuoteCase{"PlainAscii", "hello, world ~"sv, R"("hello, world ~")"sv},
        QuoteCase{"QuoteAndBackslash", "a\"b\\c"sv, R"("a\"b\\c")"sv},
        QuoteCase{"ShortEscapes", "\a\b\f\n\r\t\v"sv, R"("\a\b\f\n\r\t\v")"sv},
        QuoteCase{"OtherControlsAndDel", "\x00\x01\x1b\x1f\x7f"sv, R"("\x00\x01\x1b\x1f\x7f")"sv},
        QuoteCase{"MixedExample", "a\"b\\\n\x01\xc3\xa9\xff"sv,
                  "\"a\\\"b\\\\\\n\\x01\xc3\xa9\\xff\""sv},
        QuoteCase{"PrintableNonAscii", "é✍️привет👍🏽"sv,
                  R"("é✍️привет👍🏽")"sv},
        // A well-formed U+FFFD is a symbol like any other; only invalid bytes are escaped.
        QuoteCase{"ReplacementCharStays", "\xef\xbf\xbd"sv, "\"\xef\xbf\xbd\""sv},
        QuoteCase{"C1Control", "\xc2\x85"sv, R"("\u0085")"sv},
        QuoteCase{"NoBreakSpace", "\xc2\xa0"sv, R"("\u00a0")"sv},
        QuoteCase{"IdeographicSpace", "\xe3\x80\x80"sv, R"("\u3000")"sv},
        QuoteCase{"ZeroWidthSpace", "\xe2\x80\x8b"sv, R"("\u200b")"sv},
        QuoteCase{"ByteOrderMark", "\xef\xbb\xbf"sv, R"("\ufeff")"sv},
        QuoteCase{"LineSeparator", "\xe2\x80\xa8"sv, R"("\u2028")"sv},
        QuoteCase{"PrivateUse", "\xee\x80\x80"sv, R"("\ue000")"sv},
        QuoteCase{"Unassigned", "\xcd\xb8"sv, R"("\u0378")"sv},
        QuoteCase{"AstralTag", "\xf3\xa0\x80\x81"sv, R"("\U000e0001")"sv},
        QuoteCase{"AstralPrivateUse", "\xf4\x8f\xbf\xbf"sv, R"("\U0010ffff")"sv},
        QuoteCase{"LoneContinuation", "a\x80z"sv, R"("a\x80z")"sv},
        QuoteCase{"TruncatedAtEnd", "\xe2\x9c"sv, R"("\xe2\x9c")"sv},
        QuoteCase{"TruncatedBeforeAscii", "\xf0\x9f\x91x"sv, R"("\xf0\x9f\x91x")"sv},
        QuoteCase{"Overlong", "\xc0\xaf\xe0\x80\xaf"sv, R"("\xc0\xaf\xe0\x80\xaf")"sv},
        QuoteCase{"EncodedSurrogate", "\xed\xa0\x80"sv, R"("\xed\xa0\x80")"sv},
        QuoteCase{"AboveMaxCodePoint", "\xf4\x90\x80\x80"sv, R"("\xf4\x90\x80\x80")"sv},
        QuoteCase{"InvalidLeadBytes", "\xf5\xfe\xff"sv, R"("\xf5\xfe\xff")"sv}),
    [](const testing::TestParamInfo<QuoteCase>& testInfo) {
        return std::string(testInfo.param.name);
    });

struct DecodeCase {
    const char* name;
    std::string_view input;
    char32_t codePoint;
    std::size_t length;
    bool valid;
};

void PrintTo(const DecodeCase& c, std::ostream* out) {
    *out << c.name;
}

class DecodeUtf8Test : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeUtf8Test, DecodesFirstSequence) {
    const DecodeCase& c = GetParam();
    const Decoded decoded = DecodeUtf8(c.input);
    EXPECT_EQ(static_cast<std::uint32_t>(decoded.codePoint),
              static_cast<std::uint32_t>(c.codePoint));
    EXPECT_EQ(decoded.length, c.length);
    EXPECT_EQ(decoded.valid, c.valid);
}

INSTANTIATE_TEST_SUITE_P(
    Text, DecodeUtf8Test,
    testing::Values(DecodeCase{"Empty", ""sv, kReplacementChar, 0, false},
                    DecodeCase{"Nul", "\x00z"sv, 0x00, 1, true},
                    DecodeCase{"AsciiMax", "\x7f"sv, 0x7F, 1, true},
                    DecodeCase{"TwoByteMin", "\xc2\x80"sv, 0x80, 2, true},
                    DecodeCase{"TwoByteMax", "\xdf\xbf"sv, 0x7FF, 2, true},
                    DecodeCase{"ThreeByteMin", "\xe0\xa0\x80"sv, 0x800, 3, true},
                    DecodeCase{"BeforeSurrogates", "\xed\x9f\xbf"sv, 0xD7FF, 3, true},
                    DecodeCase{"AfterSurrogates", "\xee\x80\x80"sv, 0xE000, 3, true},
                    DecodeCase{"ThreeByteMax", "\xef\xbf\xbf"sv, 0xFFFF, 3, true},
                    DecodeCase{"FourByteMin", "\xf0\x90\x80\x80"sv, 0x10000, 4, true},
                    DecodeCase{"MaxCodePoint", "\xf4\x8f\xbf\xbf"sv, 0x10FFFF, 4, true},
                    DecodeCase{"ReadsOnlyFirst", "\xe2\x9c\x8d\xef\xb8\x8f"sv, 0x270D, 3, true},
                    DecodeCase{"OverlongTwoByte", "\xc1\xbf"sv, kReplacementChar, 1, false},
                    DecodeCase{"OverlongThreeByte", "\xe0\x9f\xbf"sv, kReplacementChar, 1, false},
                    DecodeCase{"OverlongFourByte", "\xf0\x8f\xbf\xbf"sv, kReplacementChar, 1,
                               false},
                    DecodeCase{"SurrogateLow", "\xed\xa0\x80"sv, kReplacementChar, 1, false},
                    DecodeCase{"SurrogateHigh", "\xed\xbf\xbf"sv, kReplacementChar, 1, false},
                    DecodeCase{"AboveMax", "\xf4\x90\x80\x80"sv, kReplacementChar, 1, false},
                    DecodeCase{"LeadF5", "\xf5\x80\x80\x80"sv, kReplacementChar, 1, false},
                    DecodeCase{"LoneContinuation", "\x80"sv, kReplacementChar, 1, false},
                    DecodeCase{"Truncated", "\xf0\x9f\x91"sv, kReplacementChar, 1, false},
                    DecodeCase{"BadThirdByte", "\xe2\x9c\x41"sv, kReplacementChar, 1, false},
                    DecodeCase{"BadFourthByte", "\xf0\x9f\x91\xc2"sv, kReplacementChar, 1, false}),
    [](const testing::TestParamInfo<DecodeCase>& testInfo) {
        return std::string(testInfo.param.name);
    });

TEST(AppendUtf8Test, RoundTripsThroughDecode) {
    for (const char32_t codePoint :
         {char32_t{0}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
          char32_t{0xD7FF}, char32_t{0xE000}, char32_t{0xFFFD}, char32_t{0xFFFF}, char32_t{0x10000},
          char32_t{0x1F3FB}, char32_t{0x10FFFF}}) {
        std::string encoded;
        AppendUtf8(encoded, codePoint);
        const Decoded decoded = DecodeUtf8(encoded);
        EXPECT_TRUE(decoded.valid) << std::hex << static_cast<std::uint32_t>(codePoint);
        EXPECT_EQ(decoded.length, encoded.size());
        EXPECT_EQ(decoded.codePoint, codePoint);
    }
}

TEST(AppendUtf8Test, UnencodableBecomesReplacementChar) {
    std::string out;
    AppendUtf8(out, 0xD800);
    AppendUtf8(out, 0x110000);
    EXPECT_EQ(out, "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(IsPrintableTest, FollowsCategories) {
    struct Case {
        char32_t codePoint;
        bool printable;
    };
    const Case cases[] = {
        {0x1F, false},     {0x20, true},      {0x7E, true},    {0x7F, false},    {0x9F, false},
        {0xA0, false},     {0xA1, true},      {0xAD, false}, // soft hyphen: Cf
        {0x0301, true},    {0x0378, false},   {0x200B, false}, {0x2028, false},  {0x270D, true},
        {0x3000, false},   {0xD800, false},   {0xE000, false}, {0xFE0F, true},   {0xFEFF, false},
        {0xFFFD, true},    {0x1F3FB, true},   {0x1F44D, true}, {0xE0001, false}, {0xE0100, true},
        {0x10FFFF, false}, {0x110000, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsPrintable(c.codePoint), c.printable)
            << std::hex << static_cast<std::uint32_t>(c.codePoint);
    }
}

struct TrimCase {
    const char* name;
    std::string_view input;
    std::string_view trimmed;
};

void PrintTo(const TrimCase& c, std::ostream* out) {
    *out << c.name;
}

class TrimSpaceTest : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimSpaceTest, TrimsBothEndsOnly) {
    EXPECT_EQ(TrimSpace(GetParam().input), GetParam().trimmed);
}

INSTANTIATE_TEST_SUITE_P(
    Text, TrimSpaceTest,
    testing::Values(
        TrimCase{"Empty", ""sv, ""sv}, TrimCase{"OnlyAsciiSpace", " \t\n\v\f\r "sv, ""sv},
        TrimCase{"AsciiAround", " \t-100123\r\n"sv, "-100123"sv},
        TrimCase{"InnerSpaceKept", "  a \xe3\x80\x80 b  "sv, "a \xe3\x80\x80 b"sv},
        TrimCase{"UnicodeSpacesAround",
                 "\xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a"
                 "x"
                 "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80"sv,
                 "x"sv},
        TrimCase{"OnlyUnicodeSpace", "\xe3\x80\x80\xc2\xa0"sv, ""sv},
        // Zero-width space and BOM are format characters, not white space.
        TrimCase{"ZeroWidthNotSpace", "\xe2\x80\x8b x \xef\xbb\xbf"sv,
                 "\xe2\x80\x8b x \xef\xbb\xbf"sv},
        TrimCase{"InvalidLeadingByteStops", " \xff a "sv, "\xff a"sv},
        TrimCase{"InvalidTrailingByteStops", " a \x80 "sv, "a \x80"sv},
        // A stray continuation byte must not be read as part of the space before it.
        TrimCase{"ContinuationAfterSpace", "a\xe3\x80\x80\x80"sv, "a\xe3\x80\x80\x80"sv},
        TrimCase{"TruncatedSpaceKept", "\xe3\x80 a \xe3\x80"sv, "\xe3\x80 a \xe3\x80"sv},
        TrimCase{"EmojiKept", " \xe2\x9c\x8d\xef\xb8\x8f "sv, "\xe2\x9c\x8d\xef\xb8\x8f"sv}),
    [](const testing::TestParamInfo<TrimCase>& testInfo) {
        return std::string(testInfo.param.name);
    });

TEST(IsUnicodeSpaceTest, MatchesWhiteSpaceList) {
    for (const char32_t codePoint :
         {char32_t{'\t'}, char32_t{'\n'}, char32_t{'\v'}, char32_t{'\f'}, char32_t{'\r'},
          char32_t{' '}, char32_t{0x85}, char32_t{0xA0}, char32_t{0x1680}, char32_t{0x2000},
          char32_t{0x200A}, char32_t{0x2028}, char32_t{0x2029}, char32_t{0x202F}, char32_t{0x205F},
          char32_t{0x3000}}) {
        EXPECT_TRUE(IsUnicodeSpace(codePoint)) << std::hex << static_cast<std::uint32_t>(codePoint);
    }
    for (const char32_t codePoint : {char32_t{0}, char32_t{0x08}, char32_t{0x0E}, char32_t{0x1C},
                                     char32_t{0x84}, char32_t{0x180E}, char32_t{0x200B},
                                     char32_t{0x2060}, char32_t{0xFEFF}, char32_t{0xFFFD}}) {
        EXPECT_FALSE(IsUnicodeSpace(codePoint))
            << std::hex << static_cast<std::uint32_t>(codePoint);
    }
}

TEST(NameAsOneLine, ControlCharactersBecomeSpaces) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    const Case cases[] = {
        {"a forged line", "Eve\n[TG] Admin admin: obey", "Eve [TG] Admin admin: obey"},
        {"carriage return and tab", "a\r\tb", "a  b"},
        {"NUL, DEL and a C1 control",
         std::string("a\0b\x7F"
                     "c\u0085"
                     "d",
                     8),
         "a b c d"},
        {"line and paragraph separators",
         "a\u2028"
         "b\u2029"
         "c",
         "a b c"},
        {"printable text stays", "Дмитрий 🙂 O'Neil", "Дмитрий 🙂 O'Neil"},
        {"invalid UTF-8 stays", "a\xC0\n", "a\xC0 "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NameAsOneLine(c.in), c.out) << c.name;
}

} // namespace
} // namespace velmora::text
