#include "src/media_fetcher/media_name.h"
#include "src/relay/router.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(CompositeText, TextThenUrlsOnTheirOwnLines) {
    EXPECT_EQ(compositeText("hi", {}), "hi");
    EXPECT_EQ(compositeText("hi", {"u1", "u2"}), "hi\nu1\nu2");
    EXPECT_EQ(compositeText("", {"u1"}), "u1");
    EXPECT_EQ(compositeText("", {}), "");
}

TEST(MediaName, LastPathElementOrFile) {
    struct Case {
        const char* url;
        const char* name;
        const char* ext;
    };
    const Case cases[] = {
        {"https://cdn.example/attachments/1/2/photo.jpg?ex=1&is=2#frag", "photo.jpg", ".jpg"},
        {"https://cdn.example/dir/archive.tar.gz", "archive.tar.gz", ".gz"},
        {"https://cdn.example/dir/sub/", "sub", ""},
        {"https://cdn.example/dir/sub///", "sub", ""},
        {"https://cdn.example", "file", ""},
        {"https://cdn.example/", "file", ""},
        {"https://cdn.example/?q=1", "file", ""},
        {"https://cdn.example/a/.", "file", ""},
        {"https://cdn.example/my%20file%22.png", "my file\".png", ".png"},
        {"https://cdn.example/a%2Fb.txt", "b.txt", ".txt"},
        {"http://127.0.0.1:8080/file/bot1:x/documents/file_3", "file_3", ""},
    };
    for (const auto& c : cases) {
        auto name = mediaDisplayName(c.url);
        ASSERT_TRUE(name.has_value()) << c.url;
        EXPECT_EQ(*name, c.name) << c.url;
        EXPECT_EQ(mediaExtension(*name), c.ext) << c.url;
    }
}

TEST(MediaName, UnparsableUrls) {
    for (const char* url : {"https://x/a%zz.png", "https://x/a%4", "https://x/a\nb.png"}) {
        EXPECT_FALSE(mediaDisplayName(url).has_value()) << url;
    }
}

} // namespace
} // namespace velmora
