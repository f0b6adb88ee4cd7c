#include "src/delivery/relay_nonce.h"
#include "src/relay/router.h"
#include "tests/unit/relay/relay_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velmora {
namespace {

using testsupport::discordMessage;
using testsupport::routerConfig;
using testsupport::telegramMessage;

// Records what the router asks of the services; failures are scripted per call.
class FakeParts : public MediaFetching, public DiscordPosting, public TelegramSending {
public:
    std::map<std::string, Error> fetchFailures; // by URL
    std::map<std::string, Error> linkFailures;  // by file_id
    std::vector<Error> discordAnswers;          // consumed in order, then success
    std::vector<Error> telegramAnswers;         // the same for Telegram
    std::vector<std::string> calls;             // "fetch url", "discord <nonce> <text>" ...

    Result<DownloadedFile> Fetch(const std::string& url, MediaDestination) override {
        record("fetch " + url);
        if (auto failure = fetchFailures.find(url); failure != fetchFailures.end())
            return Error::Fail(failure->second.Text());
        return DownloadedFile{url.substr(url.rfind('/') + 1), "/nonexistent", "image/png",
                              std::nullopt};
    }
    std::uint64_t UploadLimit(MediaDestination) const override { return 10u << 20; }

    Error SendToDiscord(const std::string&, const std::string& text, std::size_t,
                        const std::string& nonce, DiscordConversation* thread) override {
        record("discord " + nonce + replyNote(thread ? thread->ReplyTo : "") + " " + text);
        Error error = next(discordAnswers);
        if (!error && thread) {
            thread->Made.push_back({"d" + std::to_string(++made), DiscordVia::Bot});
            thread->ReplyTo.clear();
        }
        return error;
    }
    Error SendFilesToDiscord(const std::string&, const std::vector<DownloadedFile>& files,
                             const std::string& content, std::size_t, const std::string& nonce,
                             bool* filesPosted, DiscordConversation* thread) override {
        record("discord files " + nonce + " " + std::to_string(files.size()) + " " + content);
        Error error = next(discordAnswers);
        *filesPosted = !error;
        if (!error && thread) {
            thread->Made.push_back({"d" + std::to_string(++made), DiscordVia::Bot});
            thread->ReplyTo.clear();
        }
        return error;
    }
    Error EditDiscordPost(const std::string&, const DiscordPost& post,
                          const std::string& content) override {
        record("discord edit " + post.MessageID + " " + content);
        return {};
    }
    Error DeleteDiscordPost(const std::string&, const DiscordPost& post) override {
        record("discord delete " + post.MessageID);
        return {};
    }
    Error SendToTelegram(std::int64_t, const std::string& text, std::size_t,
                         TelegramConversation* thread, const TelegramEntities*) override {
        record("telegram" +
               replyNote(thread && thread->ReplyTo ? std::to_string(thread->ReplyTo) : "") + " " +
               text);
        Error error = next(telegramAnswers);
        if (!error && thread) {
            thread->Made.push_back({++made, TelegramPart::Text});
            thread->ReplyTo = 0;
        }
        return error;
    }
    Error SendFilesToTelegram(std::int64_t, const std::vector<DownloadedFile>& files,
                              const std::string& caption, std::size_t* sentCount,
                              TelegramConversation* thread, const TelegramEntities*) override {
        record("telegram files " + std::to_string(files.size()) + " " + caption);
        Error error = next(telegramAnswers);
        *sentCount = error ? 0 : files.size();
        for (std::size_t i = 0; !error && thread && i < files.size(); ++i) {
            thread->Made.push_back(
                {++made, i == 0 && !caption.empty() ? TelegramPart::Caption : TelegramPart::File});
        }
        return error;
    }
    Error EditTelegramMessage(std::int64_t, const TelegramPost& post, const std::string& text,
                              const TelegramEntities*) override {
        record(std::string("telegram edit") +
               (post.Part == TelegramPart::Caption ? " caption " : " ") +
               std::to_string(post.MessageID) + " " + text);
        return next(editAnswers);
    }
    Error DeleteTelegramMessage(std::int64_t, std::int64_t messageID) override {
        record("telegram delete " + std::to_string(messageID));
        return next(deleteAnswers);
    }
    std::vector<Error> deleteAnswers;
    std::vector<Error> editAnswers;
    std::int64_t made = 0; // ids given to what the fake "created"

    Result<std::string> FileLink(const std::string& fileID, std::int64_t messageID) override {
        record("link " + fileID + " of " + std::to_string(messageID));
        if (auto failure = linkFailures.find(fileID); failure != linkFailures.end())
            return Error::Fail(failure->second.Text());
        return "https://t/" + fileID;
    }

private:
    // Files are fetched on the outboxes' prepare threads, several at once.
    void record(std::string call) {
        std::lock_guard lock(callsMu_);
        calls.push_back(std::move(call));
    }
    std::mutex callsMu_;
    static std::string replyNote(const std::string& to) {
        return to.empty() ? "" : " (reply to " + to + ")";
    }
    static Error next(std::vector<Error>& answers) {
        if (answers.empty())
            return {};
        Error error = std::move(answers.front());
        answers.erase(answers.begin());
        return error;
    }
};

class RouterDeliveryTest : public ::testing::Test {
protected:
    FakeParts parts;
    platform::Metrics metrics;
    MessageCache cache{10};
    RelayTracker tracker{metrics};
    Outbox main{"main"}, reaction{"reaction"}, telegram{"telegram"};
    Router router{
        {parts, parts, parts, metrics, cache, tracker}, {main, reaction, telegram}, routerConfig()};
    const TelegramChatID chat = *TelegramChatID::Parse("-100");
    ToDiscord toDiscord{{parts, parts, parts, metrics}, {"111", "222", chat}};
    ToTelegram toTelegram{{parts, parts, metrics}, {chat}};
};

MediaItem item(std::string url, std::string kind, std::optional<std::uint64_t> size = 1000) {
    return {std::move(url), std::move(kind), "", size, ""};
}

TEST_F(RouterDeliveryTest, FilesThatCannotBeCarriedAreNamedInTheText) {
    struct Case {
        std::string name;
        std::vector<MediaItem> media;
        std::map<std::string, Error> fetchFailures;
        std::vector<Error> discordAnswers;
        std::vector<std::string> calls;
    };
    const Error refused = Error::Fail("HTTP 413 Payload Too Large, {}");
    const Case cases[] = {
        {"download fails",
         {item("https://t/a.jpg", "photo")},
         {{"https://t/a.jpg", Error::Fail("HTTP 404 Not Found")}},
         {},
         {"fetch https://t/a.jpg",
          "discord N [TG] ann: hi\n[photo, 1000 B: download failed: HTTP 404 Not Found]"}},
        {"too large by the size Telegram gave: not fetched",
         {item("https://t/big.pdf", "document", 52u << 20), item("https://t/b.png", "photo")},
         {},
         {},
         {"fetch https://t/b.png",
          "discord files N 1 [TG] ann: hi\n[document, 52.0 MiB: larger than the 10 MiB Discord "
          "upload limit]"}},
        {"upload refused: the same nonce, every file named",
         {item("https://t/b.png", "photo")},
         {},
         {refused},
         {"fetch https://t/b.png", "discord files N 1 [TG] ann: hi",
          "discord N [TG] ann: hi\n[photo, 1000 B: not accepted by Discord: HTTP 413 Payload Too "
          "Large]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        parts.calls.clear();
        parts.fetchFailures = c.fetchFailures;
        parts.discordAnswers = c.discordAnswers;
        auto outcome = toDiscord.Post("111", "ann", "hi", toDiscord.Prepare(c.media), "N");
        EXPECT_FALSE(outcome.Failure) << outcome.Failure.Text();
        EXPECT_FALSE(outcome.Named.empty());
        EXPECT_EQ(parts.calls, c.calls);
    }
}

// A Telegram file travels by its file_id; its link is asked for only when it is delivered.
TEST_F(RouterDeliveryTest, TelegramFilesAreLinkedWhenDelivered) {
    struct Case {
        std::string name;
        MediaItem file;
        std::map<std::string, Error> linkFailures;
        std::vector<std::string> calls;
    };
    auto file = [](std::string id, std::string kind, std::uint64_t size) {
        return MediaItem{"", std::move(kind), "", size, "", std::move(id), 42};
    };
    const Case cases[] = {
        {"linked, fetched and posted",
         file("f1", "photo", 1000),
         {},
         {"link f1 of 42", "fetch https://t/f1", "discord files N 1 [TG] ann: hi"}},
        {"getFile refused: named with the reason",
         file("gone", "animation", 1000),
         {{"gone", Error::Fail("getFile: Bad Request: invalid file_id")}},
         {"link gone of 42", "discord N [TG] ann: hi\n[animation, 1000 B: download failed: "
                             "getFile: Bad Request: invalid file_id]"}},
        {"too large: named without asking for its link",
         file("big", "document", 52u << 20),
         {},
         {"discord N [TG] ann: hi\n[document, 52.0 MiB: larger than the 10 MiB Discord upload "
          "limit]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        parts.calls.clear();
        parts.linkFailures = c.linkFailures;
        auto outcome = toDiscord.Post("111", "ann", "hi", toDiscord.Prepare({c.file}), "N");
        EXPECT_FALSE(outcome.Failure) << outcome.Failure.Text();
        EXPECT_EQ(parts.calls, c.calls);
    }
}

TEST_F(RouterDeliveryTest, TowardsTelegramNoFallbackAfterASendThatMayHaveArrived) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<Error> telegramAnswers;
        std::vector<std::string> calls;
    };
    const Error lost = Error::Fail("answer cut", ErrorKind::Interrupted);
    const Error refused = Error::Fail("Bad Request: file too big");
    const std::string longText(1100, 'x');
    const Case cases[] = {
        {"upload answer lost: nothing more is sent",
         "hi",
         {lost},
         {"fetch https://d/a.png", "telegram files 1 [DS] bob: hi"}},
        {"upload refused: the text with links",
         "hi",
         {refused},
         {"fetch https://d/a.png", "telegram files 1 [DS] bob: hi",
          "telegram [DS] bob: hi\nhttps://d/a.png"}},
        {"the text ahead of a long caption refused: the files still go",
         longText,
         {refused},
         {"fetch https://d/a.png", "telegram [DS] bob: " + longText, "telegram files 1 "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        parts.calls.clear();
        parts.telegramAnswers = c.telegramAnswers;
        const std::vector<std::string> urls{"https://d/a.png"};
        toTelegram.Send(chat, c.text, "bob", urls, toTelegram.Prepare(urls));
        EXPECT_EQ(parts.calls, c.calls);
    }
}

// Files are fetched in each relay's preparation, ahead of its turn; one that failed there is
// named (towards Discord) or sent as its link (towards Telegram) at the relay's turn, and the
// relays after it keep their order.
TEST_F(RouterDeliveryTest, AFailedPreparationIsDeliveredWithItsFallbackAtItsTurn) {
    auto drained = [](Outbox& outbox) {
        return outbox.Drain(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    };
    parts.fetchFailures = {{"https://d/a.png", Error::Fail("HTTP 404 Not Found")}};
    router.takeDiscordMessage(discordMessage("1", "one", {"https://d/a.png"}));
    router.takeDiscordMessage(discordMessage("2", "two", {"https://d/b.png"}));
    router.takeDiscordMessage(discordMessage("3", "three"));
    ASSERT_TRUE(drained(telegram));
    // The fetches run ahead, beside the deliveries; the deliveries keep their order.
    std::vector<std::string> fetches, sends;
    for (const std::string& call : parts.calls)
        (call.starts_with("fetch ") ? fetches : sends).push_back(call);
    std::sort(fetches.begin(), fetches.end());
    EXPECT_EQ(fetches,
              (std::vector<std::string>{"fetch https://d/a.png", "fetch https://d/b.png"}));
    EXPECT_EQ(sends, (std::vector<std::string>{
                         "telegram [DS] carol: one\nhttps://d/a.png",
                         "telegram files 1 [DS] carol: two",
                         "telegram [DS] carol: three",
                     }));

    parts.calls.clear();
    parts.linkFailures = {{"gone", Error::Fail("getFile: Bad Request: invalid file_id")}};
    router.takeTelegramMessage(
        telegramMessage("hi", "ann", 7, -100, {MediaItem{"", "photo", "", 1000, "", "gone", 7}}));
    router.takeTelegramMessage(telegramMessage("after", "ann", 8, -100));
    ASSERT_TRUE(drained(main));
    ASSERT_EQ(parts.calls.size(), 3u);
    EXPECT_EQ(parts.calls[0], "link gone of 7");
    EXPECT_TRUE(parts.calls[1].ends_with(" [TG] ann: hi\n[photo, 1000 B: download failed: getFile: "
                                         "Bad Request: invalid file_id]"))
        << parts.calls[1];
    EXPECT_TRUE(parts.calls[2].ends_with(" [TG] ann: after")) << parts.calls[2];
}

TEST_F(RouterDeliveryTest, ATelegramMessageIsCachedAtOnceAndPostedWithANonceOfItsSource) {
    router.takeTelegramMessage(telegramMessage("hello", "ann", 42, -100));
    // Cached before it is delivered: a reaction may come while the post still waits.
    EXPECT_TRUE(cache.Lookup(cacheKey(-100, 42)));
    ASSERT_TRUE(main.Drain(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    ASSERT_EQ(parts.calls.size(), 1u);
    const std::string nonce = parts.calls[0].substr(8, parts.calls[0].find(' ', 8) - 8);
    EXPECT_EQ(parts.calls[0], "discord " + nonce + " [TG] ann: hello");
    router.takeTelegramMessage(telegramMessage("hello", "ann", 42, -100));
    ASSERT_TRUE(main.Drain(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    EXPECT_EQ(parts.calls[1], parts.calls[0]); // handed out again: the same nonce
}

} // namespace

namespace {

class RouterConversationTest : public ::testing::Test {
protected:
    void Drain() {
        for (Outbox* outbox : {&main, &telegram})
            ASSERT_TRUE(outbox->Drain(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    }
    static platform::DiscordMessageRecord discord(std::string id, std::string content,
                                                  std::vector<std::string> urls = {},
                                                  platform::DiscordMessageEvent event = {}) {
        return discordMessage(std::move(id), std::move(content), std::move(urls), event);
    }
    FakeParts parts;
    platform::Metrics metrics;
    MessageCache cache{10};
    MessageMap map{10};
    RelayTracker tracker{metrics};
    Outbox main{"main"}, reaction{"reaction"}, telegram{"telegram"};
    Router router{{parts, parts, parts, metrics, cache, tracker, nullptr, nullptr, &map},
                  {main, reaction, telegram},
                  routerConfig(true)};
};

TEST_F(RouterConversationTest, AnEditOfATextSentBeforeItsFileEditsTheTextAndADeletionTakesBoth) {
    using Event = platform::DiscordMessageEvent;
    // Too long for a caption: the text goes first, the file after it bare.
    const std::string longText(1100, 'a');
    router.takeDiscordMessage(discord("7", longText, {"https://d/x.png"}));
    Drain();
    router.takeDiscordMessage(discord("7", "short now", {"https://d/x.png"}, Event::Update));
    router.takeDiscordMessage(discord("7", "short now", {"https://d/x.png"}, Event::Update));
    parts.deleteAnswers = {{}, Error::Fail("Bad Request: message can't be deleted")};
    router.takeDiscordMessage(discord("7", "", {}, Event::Delete));
    router.takeDiscordMessage(discord("7", "", {}, Event::Delete));
    Drain();
    const std::vector<std::string> expected = {
        "fetch https://d/x.png", "telegram [DS] carol: " + longText, "telegram files 1 ",
        // The file keeps no text: only the text message is edited, once for the same text.
        "telegram edit 1 [DS] carol: short now", "telegram delete 1", "telegram delete 2",
        // Forgotten after the deletion: the second is skipped, nothing repeated.
    };
    EXPECT_EQ(parts.calls, expected);
    EXPECT_FALSE(map.Lookup("ds:7"));
}

TEST_F(RouterConversationTest, ARepliesTargetIsTheCopyOrTheOriginalElseAQuote) {
    router.takeDiscordMessage(discord("7", "from discord"));
    Drain();
    TelegramIncoming reply;
    reply.Text = "answer";
    reply.Sender = "Alice";
    reply.ChatID = -100;
    reply.MessageID = 50;
    // The Telegram message answered is the copy of Discord message 7.
    reply.Reply = ReplyQuote{"tg:-100:1", "bot", "[DS] carol: from discord"};
    router.takeTelegramMessage(reply);
    Drain();
    auto discordReply = discord("8", "and back");
    discordReply.ReplyToID = "d2"; // the post the Telegram answer became
    router.takeDiscordMessage(discordReply);
    auto unknown = discord("9", "who?");
    unknown.ReplyToID = "404";
    unknown.ReplyToAuthor = "erin";
    unknown.ReplyToContent = "line one\nline two";
    router.takeDiscordMessage(unknown);
    Drain();
    const std::vector<std::string> expected = {
        "telegram [DS] carol: from discord",
        "discord " + relayNonce('m', {-100, 50}) + " (reply to 7) [TG] Alice: answer",
        "telegram (reply to 50) [DS] carol: and back",
        "telegram > erin: line one line two\n[DS] carol: who?",
    };
    EXPECT_EQ(parts.calls, expected);
}

} // namespace
} // namespace velmora

namespace velmora {
namespace {

// A refused caption edit is not taken as done: the same edit coming again is tried again.
TEST_F(RouterConversationTest, ARefusedCaptionEditIsTriedAgainByTheSameEdit) {
    using Event = platform::DiscordMessageEvent;
    router.takeDiscordMessage(discord("7", "look", {"https://d/x.png"}));
    Drain();
    parts.editAnswers = {Error::Fail("Bad Request: message to edit not found")};
    // One at a time: edits that wait together are merged into the latest.
    for (int i = 0; i < 3; ++i) {
        router.takeDiscordMessage(discord("7", "looked", {"https://d/x.png"}, Event::Update));
        Drain();
    }
    const std::vector<std::string> expected = {
        "fetch https://d/x.png", "telegram files 1 [DS] carol: look",
        "telegram edit caption 1 [DS] carol: looked", // refused
        "telegram edit caption 1 [DS] carol: looked", // done; the third finds it as relayed
    };
    EXPECT_EQ(parts.calls, expected);
}

} // namespace
} // namespace velmora

namespace velmora {
namespace {

TEST_F(RouterConversationTest, AnAlbumIsOnePostItsEveryMessageCachedWholeAndMappedTo) {
    const std::vector<MediaItem> files = {{"https://t/a.jpg", "photo", "", 1000, ""},
                                          {"https://t/b.jpg", "photo", "", 1000, ""},
                                          {"https://t/c.pdf", "document", "", 1000, ""}};
    TelegramIncoming album = testsupport::telegramMessage("caption", "Alice", 5, -100, files);
    album.MediaGroupID = "g";
    album.AlbumMessageIDs = {5, 6, 7};
    router.takeTelegramMessage(album);
    Drain();
    const std::vector<std::string> expected = {
        "fetch https://t/a.jpg", "fetch https://t/b.jpg", "fetch https://t/c.pdf",
        "discord files " + relayNonce('a', {-100, 5, 7}) + " 3 [TG] Alice: caption"};
    EXPECT_EQ(parts.calls, expected);
    for (std::int64_t id : {5, 6, 7}) {
        SCOPED_TRACE(id);
        auto cached = cache.Lookup(cacheKey(-100, id));
        ASSERT_TRUE(cached);
        EXPECT_EQ(cached->Media, files);
        auto mapped = map.Lookup(telegramMessageKey(-100, id));
        ASSERT_TRUE(mapped);
        ASSERT_EQ(mapped->Mapping.Copies.size(), 1u);
        EXPECT_EQ(mapped->Mapping.Copies.front().Key, "ds:d1");
    }
    // A reply to the post in Discord answers the album's first message.
    auto owner = map.Lookup("ds:d1");
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->Mapping.Source, "tg:-100:5");

    // A trigger on any of its messages posts the whole album again.
    router.onReactionAdded(-100, 6, "x", 900, 0);
    ASSERT_TRUE(reaction.Drain(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    Drain();
    const std::string duplicate =
        "discord files " + relayNonce('d', {-100, 6, 900, 0}) + " 3 [TG] Alice: caption";
    EXPECT_NE(std::find(parts.calls.begin(), parts.calls.end(), duplicate), parts.calls.end());

    // One message's caption edited cannot recompose the others': the post stays.
    TelegramIncoming edit = testsupport::telegramMessage("new caption", "Alice", 6, -100);
    edit.Edited = true;
    edit.MediaGroupID = "g";
    const std::size_t before = parts.calls.size();
    router.takeTelegramMessage(edit);
    Drain();
    EXPECT_EQ(parts.calls.size(), before);
}

} // namespace
} // namespace velmora
