#include "platform/state/secret_codec.h"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

const std::string kMark = "\xEF\xBF\xBF"; // U+FFFF

TEST(SecretCodec, EveryTextComesBackExactlyAndNoSecretIsWritten) {
    const SecretCodec codec({"TOKEN", "", "TOK", "discord"});
    const std::string cases[] = {
        "",
        "plain text, no secret",
        "https://api.example/file/botTOKEN/photos/a.jpg",
        "TOKENTOKEN and TOK and discord",
        "TOKE", // a part of a secret stays
        kMark,
        kMark + "1 looks like a marker",
        "ends in a mark " + kMark,
        kMark + "0" + kMark + "9",
    };
    for (const std::string& text : cases) {
        const std::string stored = codec.Encode(text);
        EXPECT_EQ(stored.find("TOK"), std::string::npos) << text;
        EXPECT_EQ(stored.find("discord"), std::string::npos) << text;
        EXPECT_EQ(codec.Decode(stored), text) << text;
    }
    // The longer secret wins where one holds the other.
    EXPECT_EQ(codec.Decode(codec.Encode("TOKEN")), "TOKEN");
}

TEST(SecretCodec, MarkersOfSecretsNoLongerKnownStayAsTheyAre) {
    const std::string stored = SecretCodec({"a-secret", "b-secret"}).Encode("x b-secret y");
    EXPECT_EQ(SecretCodec({"a-secret"}).Decode(stored), "x " + kMark + "2 y");
    // A rotated token takes the old one's place: a file URL stays usable.
    EXPECT_EQ(SecretCodec({"a-new", "b-new"}).Decode(stored), "x b-new y");
}

} // namespace
} // namespace velmora::platform
