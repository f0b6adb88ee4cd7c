/*
 * Tests the scanner that cuts JSON text into its top-level parts without building a tree, and the
 * repair of surrogate escapes that have no partner. Values come back as the raw text between the
 * separators, so the tests compare strings and not parsed values.
 */
#include "platform/base/json_scan.h"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

TEST(SplitJsonObject, MembersWithRawValues) {
    auto members = SplitJsonObject(R"( {"ok": true, "r\u0065sult": [1, {"a": "}"}], "n": null} )");
    ASSERT_TRUE(members) << members.error().Text();
    ASSERT_EQ(members->size(), 3u);
    EXPECT_EQ((*members)[0].first, "ok");
    EXPECT_EQ((*members)[0].second, "true");
    EXPECT_EQ((*members)[1].first, "result");
    EXPECT_EQ((*members)[1].second, R"([1, {"a": "}"}])");
    EXPECT_EQ((*members)[2].second, "null");
}

TEST(SplitJsonObject, DepthIsNoLimit) {
    // A scanner that recursed for each of the 200000 levels could run out of stack.
    std::string deep(200000, '[');
    deep += std::string(200000, ']');
    auto members = SplitJsonObject(R"({"ok":true,"result":)" + deep + "}");
    ASSERT_TRUE(members) << members.error().Text();
    EXPECT_EQ((*members)[1].second.size(), deep.size());
}

TEST(SplitJson, MalformedTextFails) {
    for (const char* text :
         {"", "{", R"({"a")", R"({"a":})", R"({"a":1,})", R"({"a":[1})", R"({"a":"x)", R"({a:1})",
          R"({"a":1} x)", "[", "[1,]", "[]]", "[\"a\nb\"]"}) {
        auto asObject = SplitJsonObject(text);
        auto asArray = SplitJsonArray(text);
        EXPECT_FALSE(asObject && asArray) << text;
        // The empty text enters neither branch, since its first character is the terminating NUL.
        if (text[0] == '{') {
            EXPECT_FALSE(asObject) << text;
        }
        if (text[0] == '[') {
            EXPECT_FALSE(asArray) << text;
        }
    }
}

TEST(ReplaceLoneSurrogates, OnlyUnpairedEscapesInStrings) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {R"({"a":"x\ud800y"})", R"({"a":"x\ufffdy"})"},
        {R"({"a":"\udfff"})", R"({"a":"\ufffd"})"},
        {R"({"a":"\ud83d\ude00"})", R"({"a":"\ud83d\ude00"})"},
        {R"({"a":"\ud83d\u0041"})", R"({"a":"\ufffd\u0041"})"},
        {R"({"a":"\\ud800"})", R"({"a":"\\ud800"})"}, // an escaped backslash, not an escape
        {R"({"a":"\ud800)", R"({"a":"\ufffd)"},
        {R"({"a":"\u12"})", R"({"a":"\u12"})"},
        {"plain", "plain"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReplaceLoneSurrogates(c.in), c.out) << c.in;
}

} // namespace
} // namespace velmora::platform
