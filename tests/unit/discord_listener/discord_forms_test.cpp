#include "src/discord_listener/discord_forms.h"

#include "platform/discord/gateway/gateway_payload.h"
#include "src/discord_listener/discord_listener.h"
#include "src/discord_listener/guild_directory.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

constexpr const char* kMedia = "https://media.test";

DiscordShown shown(const char* message, bool stickers = false, bool formatting = false) {
    auto decoded = platform::DecodeMessageCreate(boost::json::parse(message));
    EXPECT_TRUE(decoded) << decoded.error().Text();
    return decoded ? discordShown(*decoded, {stickers, formatting, kMedia}) : DiscordShown{};
}

// What the gateway's table leaves out: parts of the wrong shape, which cost only themselves,
// and what goes into an address.
TEST(DiscordShown, OddPartsCostOnlyThemselves) {
    struct Case {
        const char* name;
        const char* message;
        bool stickers;
        const char* text;
        std::vector<std::string> media;
    };
    const Case cases[] = {
        {"a sticker id that is not digits is never put into an address",
         R"({"sticker_items":[{"id":"../../x","name":"Odd","format_type":1}]})",
         true,
         "[sticker: Odd]",
         {}},
        {"a sticker of a format not known here is named",
         R"({"sticker_items":[{"id":"5","name":"New","format_type":9}]})",
         true,
         "[sticker: New]",
         {}},
        {"stickers and attachments together, files first",
         R"({"attachments":[{"url":"https://cdn.test/a.png"}],
             "sticker_items":[{"id":"5","name":"Gif","format_type":4},"junk",
                              {"id":"6","name":"","format_type":3}]})",
         true,
         "[sticker]",
         {"https://cdn.test/a.png", "https://media.test/stickers/5.gif"}},
        {"Discord's three stickers at most",
         R"({"sticker_items":[{"id":"1","name":"a"},{"id":"2","name":"b"},{"id":"3","name":"c"},
             {"id":"4","name":"d"}]})",
         false,
         "[sticker: a]\n[sticker: b]\n[sticker: c]",
         {}},
        {"an embed that is not an object, or an address with a space, is left out",
         R"({"content":"hi","embeds":[7,{"title":"T\nitle","url":"https://e.test/a b"}]})",
         false,
         "hi\nT itle",
         {}},
        {"a picture's address stands for an embed with nothing else",
         R"({"embeds":[{"type":"rich","thumbnail":{"url":"https://img.test/t.png"}}]})",
         false,
         "https://img.test/t.png",
         {}},
        {"a picture the content links already adds nothing",
         R"({"content":"https://img.test/p.gif","embeds":[{"type":"gifv",
             "video":{"url":"https://img.test/p.gif"}}]})",
         false,
         "https://img.test/p.gif",
         {}},
        {"a poll without a question still shows its answers",
         R"({"poll":{"answers":[{"poll_media":{"text":"a"}}],"allow_multiselect":true}})",
         false,
         "📊\n• a\n(several answers)",
         {}},
        {"a poll without question or answers is none",
         R"({"content":"x","poll":{"question":{},"answers":[{"poll_media":{}}]}})",
         false,
         "x",
         {}},
        {"a custom emoji of an answer by its name",
         R"({"poll":{"question":{"text":"Q"},"answers":[{"poll_media":{"text":"yes",
             "emoji":{"id":"9","name":"ok"}}},{"poll_media":{"emoji":{"id":null,"name":"👍"}}}]}})",
         false,
         "📊 Q\n• :ok: yes\n• 👍",
         {}},
        {"a snapshot that cannot be read is left out, the message is not",
         R"({"content":"mine","message_snapshots":[{"message":{"content":5}},{"nothing":1}]})",
         false,
         "mine",
         {}},
        {"a forward's files follow the message's own",
         R"({"attachments":[{"url":"https://cdn.test/own.png"}],"message_snapshots":[{"message":
             {"content":"theirs","attachments":[{"url":"https://cdn.test/theirs.png"}]}}]})",
         false,
         "↪ forwarded\ntheirs",
         {"https://cdn.test/own.png", "https://cdn.test/theirs.png"}},
        {"a type that is not a number is a message",
         R"({"type":"pin","content":"still text"})",
         false,
         "still text",
         {}},
        {"a notice shows nothing", R"({"type":6,"content":"pinned"})", false, "", {}},
    };
    for (const Case& c : cases) {
        const DiscordShown result = shown(c.message, c.stickers);
        EXPECT_EQ(result.Text, c.text) << c.name;
        EXPECT_EQ(result.Media, c.media) << c.name;
    }
}

TEST(DiscordShown, WithFormattingWhatIsPlainIsEscapedAndTheMarkdownKept) {
    EXPECT_EQ(shown(R"j({"content":"**mine**","sticker_items":[{"id":"1","name":"a*b"}],
                        "embeds":[{"title":"[x](https://e.test)","description":"_it_",
                                   "url":"https://e.test/a_b"}]})j",
                    false, true)
                  .Text,
              "[sticker: a\\*b]\n**mine**\n\\[x\\](https://e.test)\n_it_\nhttps://e.test/a_b");
}

TEST(DiscordNotShown, NoticesAndEmptyMessagesWhateverTheOptions) {
    struct Case {
        const char* message;
        const char* why; // empty: shown
    };
    const Case cases[] = {
        {R"({"type":3,"content":""})", "a notice of Discord's own (message type 3)"},
        {R"({"type":0,"content":""})", "it has nothing to show"},
        {R"({"type":0,"attachments":[{"url":""}]})", "it has nothing to show"},
        {R"({"type":19,"content":"a reply"})", ""},
        {R"({"sticker_items":[{"id":"1","name":"","format_type":1}]})", ""},
        {R"({"message_snapshots":[{"message":{"content":""}}]})", ""},
    };
    for (const Case& c : cases) {
        auto decoded = platform::DecodeMessageCreate(boost::json::parse(c.message));
        ASSERT_TRUE(decoded) << c.message;
        EXPECT_EQ(discordNotShown(*decoded).value_or(""), c.why) << c.message;
    }
}

// A forward's text names its mentions from its own list, as the message's text does.
TEST(HandleDiscordMessage, AForwardsMentionsAreNamedToo) {
    auto message = platform::DecodeMessageCreate(boost::json::parse(
        R"({"id":"5","channel_id":"10","author":{"username":"carol"},"content":"<@1>",
            "mentions":[{"id":"1","username":"alice"}],
            "message_snapshots":[{"message":{"content":"hi <@2>, <@1>",
                "mentions":[{"id":"2","username":"bob","global_name":"Bob B"}]}}]})"));
    ASSERT_TRUE(message);
    GuildDirectory names("10");
    platform::DiscordMessageRecord forwarded;
    handleDiscordMessage(
        "10", [&](const platform::DiscordMessageRecord& m) { forwarded = m; }, *message, "",
        &names);
    EXPECT_EQ(forwarded.Content, "@alice");
    ASSERT_EQ(forwarded.Snapshots.size(), 1u);
    EXPECT_EQ(forwarded.Snapshots[0].Content, "hi @Bob B, <@1>");
}

} // namespace
} // namespace velmora
