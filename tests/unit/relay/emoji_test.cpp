#include "src/relay/emoji.h"

#include "platform/base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velmora {
namespace {

using namespace std::string_view_literals;

// U+270D WRITING HAND, alone and as the default trigger with U+FE0F.
constexpr std::string_view kWritingHand = "\xe2\x9c\x8d";
constexpr std::string_view kDefaultTrigger = "\xe2\x9c\x8d\xef\xb8\x8f";

struct NormalizeCase {
    const char* name;
    std::string_view input;
    std::string_view normalized;
};

// Failures and listings show the case's name, not a dump of its bytes.
void PrintTo(const NormalizeCase& c, std::ostream* out) {
    *out << c.name;
}

class NormalizeEmojiTest : public testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeEmojiTest, ProducesComparisonForm) {
    EXPECT_EQ(text::Quote(normalizeEmoji(GetParam().input)), text::Quote(GetParam().normalized));
}

INSTANTIATE_TEST_SUITE_P(
    Emoji, NormalizeEmojiTest,
    testing::Values(
        NormalizeCase{"Empty", ""sv, ""sv}, NormalizeCase{"SpacesOnly", " \t\xe3\x80\x80 "sv, ""sv},
        NormalizeCase{"DefaultTrigger", kDefaultTrigger, kWritingHand},
        NormalizeCase{"PlainWritingHand", kWritingHand, kWritingHand},
        NormalizeCase{"TextSelector", "\xe2\x9c\x8d\xef\xb8\x8e"sv, kWritingHand},
        NormalizeCase{"SkinTone1F3FB", "\xe2\x9c\x8d\xf0\x9f\x8f\xbb"sv, kWritingHand},
        NormalizeCase{"SkinTone1F3FC", "\xe2\x9c\x8d\xf0\x9f\x8f\xbc"sv, kWritingHand},
        NormalizeCase{"SkinTone1F3FD", "\xe2\x9c\x8d\xf0\x9f\x8f\xbd"sv, kWritingHand},
        NormalizeCase{"SkinTone1F3FE", "\xe2\x9c\x8d\xf0\x9f\x8f\xbe"sv, kWritingHand},
        NormalizeCase{"SkinTone1F3FF", "\xe2\x9c\x8d\xf0\x9f\x8f\xbf"sv, kWritingHand},
        NormalizeCase{"SkinToneAndSelector", "\xe2\x9c\x8d\xf0\x9f\x8f\xbd\xef\xb8\x8f"sv,
                      kWritingHand},
        // U+1F3FA (amphora) and U+1F400 (rat) border the modifier range and stay.
        NormalizeCase{"NeighboursOfSkinTones", "\xf0\x9f\x8f\xba\xf0\x9f\x90\x80"sv,
                      "\xf0\x9f\x8f\xba\xf0\x9f\x90\x80"sv},
        NormalizeCase{"SpacesAround", " \t\xe2\x9c\x8d\xef\xb8\x8f\xc2\xa0\n"sv, kWritingHand},
        // Trimming comes first, so the space before the dropped selector stays.
        NormalizeCase{"SpaceBeforeSelector", "\xe2\x9c\x8d \xef\xb8\x8f"sv, "\xe2\x9c\x8d "sv},
        NormalizeCase{"SelectorsOnly", "\xef\xb8\x8f\xef\xb8\x8e"sv, ""sv},
        NormalizeCase{"ThumbsUp", "\xf0\x9f\x91\x8d"sv, "\xf0\x9f\x91\x8d"sv},
        NormalizeCase{"CustomEmoji", "custom_emoji:5"sv, "custom_emoji:5"sv},
        NormalizeCase{"InvalidBytes", "\xff\xe2\x9c\x8d\x80"sv,
                      "\xef\xbf\xbd\xe2\x9c\x8d\xef\xbf\xbd"sv},
        NormalizeCase{"TruncatedSequence", "a\xf0\x9f\x8f"sv,
                      "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
        // An encoded surrogate is three ill-formed bytes, not one character.
        NormalizeCase{"EncodedSurrogate", "\xed\xa0\x80"sv,
                      "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv}),
    [](const testing::TestParamInfo<NormalizeCase>& testInfo) {
        return std::string(testInfo.param.name);
    });

TEST(NormalizeEmojiMatchTest, DefaultTriggerVariantsCompareEqual) {
    const std::string expected = normalizeEmoji(kDefaultTrigger);
    for (const std::string_view variant :
         {kWritingHand, "\xe2\x9c\x8d\xf0\x9f\x8f\xbb"sv,
          "\xe2\x9c\x8d\xf0\x9f\x8f\xbf\xef\xb8\x8f"sv, "  \xe2\x9c\x8d\xef\xb8\x8f  "sv}) {
        EXPECT_EQ(normalizeEmoji(variant), expected) << text::Quote(variant);
    }
    EXPECT_NE(normalizeEmoji("\xe2\x9c\x8d \xef\xb8\x8f"sv), expected);
    EXPECT_NE(normalizeEmoji("\xf0\x9f\x91\x8d"sv), expected);
}

} // namespace
} // namespace velmora
