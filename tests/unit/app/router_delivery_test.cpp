#include "src/app/router.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace velmora {
namespace {

// Records what the router asks of the services; failures are scripted per call.
class FakeParts : public MediaFetching, public DiscordPosting, public TelegramSending {
public:
    std::map<std::string, Error> fetchFailures; // by URL
    std::vector<Error> discordAnswers;          // consumed in order, then success
    std::vector<Error> telegramAnswers;         // the same for Telegram
    std::vector<std::string> calls;             // "fetch url", "discord <nonce> <text>" ...

    Result<DownloadedFile> Fetch(const std::string& url, MediaDestination) override {
        calls.push_back("fetch " + url);
        if (auto failure = fetchFailures.find(url); failure != fetchFailures.end())
            return Error::Fail(failure->second.Text());
        return DownloadedFile{url.substr(url.rfind('/') + 1), "/nonexistent", "image/png",
                              std::nullopt};
    }
    std::uint64_t UploadLimit(MediaDestination) const override { return 10u << 20; }

    Error SendToDiscord(const std::string&, const std::string& text, std::size_t,
                        const std::string& nonce) override {
        calls.push_back("discord " + nonce + " " + text);
        return next(discordAnswers);
    }
    Error SendFilesToDiscord(const std::string&, const std::vector<DownloadedFile>& files,
                             const std::string& content, std::size_t, const std::string& nonce,
                             bool* filesPosted) override {
        calls.push_back("discord files " + nonce + " " + std::to_string(files.size()) + " " +
                        content);
        Error error = next(discordAnswers);
        *filesPosted = !error;
        return error;
    }
    Error SendToTelegram(std::int64_t, const std::string& text, std::size_t,
                         const std::vector<platform::telegramMessageEntity>*) override {
        calls.push_back("telegram " + text);
        return next(telegramAnswers);
    }
    Error SendFilesToTelegram(std::int64_t, const std::vector<DownloadedFile>& files,
                              const std::string& caption, std::size_t* sentCount,
                              const std::vector<platform::telegramMessageEntity>*) override {
        calls.push_back("telegram files " + std::to_string(files.size()) + " " + caption);
        Error error = next(telegramAnswers);
        *sentCount = error ? 0 : files.size();
        return error;
    }

private:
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
    Router router{{parts, parts, parts, metrics, cache, tracker},
                  {main, reaction, telegram},
                  {"-100", "111", "222", "x", "x"}};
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
        auto outcome = router.sendTelegramMessageToDiscord("111", "ann", "hi", c.media, "N");
        EXPECT_FALSE(outcome.Failure) << outcome.Failure.Text();
        EXPECT_FALSE(outcome.Named.empty());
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
        router.forwardToTelegram(-100, c.text, "bob", {"https://d/a.png"});
        EXPECT_EQ(parts.calls, c.calls);
    }
}

TEST_F(RouterDeliveryTest, ATelegramMessageIsCachedAtOnceAndPostedWithANonceOfItsSource) {
    router.forward("hello", "telegram", "ann", {}, 42, -100);
    // Cached before it is delivered: a reaction may come while the post still waits.
    EXPECT_TRUE(cache.Lookup(cacheKey(-100, 42)));
    ASSERT_TRUE(main.Drain(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    ASSERT_EQ(parts.calls.size(), 1u);
    const std::string nonce = parts.calls[0].substr(8, parts.calls[0].find(' ', 8) - 8);
    EXPECT_EQ(parts.calls[0], "discord " + nonce + " [TG] ann: hello");
    router.forward("hello", "telegram", "ann", {}, 42, -100);
    ASSERT_TRUE(main.Drain(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    EXPECT_EQ(parts.calls[1], parts.calls[0]); // handed out again: the same nonce
}

} // namespace
} // namespace velmora
