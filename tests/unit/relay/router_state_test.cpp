#include "src/relay/router.h"

#include "src/delivery/relay_nonce.h"
#include "tests/unit/relay/relay_test_support.h"
#include "tests/unit/state/state_test_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace velmora {
namespace {

using testsupport::discordMessage;
using testsupport::routerConfig;
using testsupport::telegramMessage;

// Records the posts and sends; every one succeeds, once the parts are not held.
class RecordingParts : public MediaFetching, public DiscordPosting, public TelegramSending {
public:
    std::vector<std::string> Calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }
    // Every send waits until Release: a service that does not answer yet.
    void Hold() {
        std::lock_guard lock(mu_);
        held_ = true;
    }
    void Release() {
        std::lock_guard lock(mu_);
        held_ = false;
        released_.notify_all();
    }

    Result<DownloadedFile> Fetch(const std::string& url, MediaDestination) override {
        return Error::Fail("no media here: " + url);
    }
    std::uint64_t UploadLimit(MediaDestination) const override { return 10u << 20; }
    Error SendToDiscord(const std::string& channel, const std::string& text, std::size_t,
                        const std::string& nonce, DiscordConversation*) override {
        return record("discord " + channel + " " + nonce + " " + text);
    }
    Error SendFilesToDiscord(const std::string&, const std::vector<DownloadedFile>&,
                             const std::string&, std::size_t, const std::string&, bool*,
                             DiscordConversation*) override {
        return Error::Fail("no files here");
    }
    Error EditDiscordPost(const std::string&, const DiscordPost&, const std::string&) override {
        return Error::Fail("no edits here");
    }
    Error DeleteDiscordPost(const std::string&, const DiscordPost&) override {
        return Error::Fail("no deletions here");
    }
    // A text of pieces split at "|", each sent on its own as the sender does: those delivered
    // before skipped, each accepted reported.
    Error SendToTelegram(std::int64_t chat, const std::string& text, std::size_t,
                         TelegramConversation* conversation, const TelegramEntities*) override {
        PieceProgress* progress = conversation ? conversation->Progress : nullptr;
        for (std::size_t at = 0; at <= text.size();) {
            std::size_t end = std::min(text.find('|', at), text.size());
            if (takePiece(progress)) {
                if (Error error = record("telegram " + std::to_string(chat) + " " +
                                         text.substr(at, end - at)))
                    return error;
                pieceAccepted(progress);
            }
            at = end + 1;
        }
        return {};
    }
    Error SendFilesToTelegram(std::int64_t, const std::vector<DownloadedFile>&, const std::string&,
                              std::size_t*, TelegramConversation*,
                              const TelegramEntities*) override {
        return Error::Fail("no files here");
    }
    Result<std::string> FileLink(const std::string& fileID, std::int64_t) override {
        return "https://t/" + fileID;
    }
    Error EditTelegramMessage(std::int64_t, const TelegramPost&, const std::string&,
                              const TelegramEntities*) override {
        return Error::Fail("no edits here");
    }
    Error DeleteTelegramMessage(std::int64_t, std::int64_t) override {
        return Error::Fail("no deletions here");
    }

private:
    Error record(std::string call) {
        std::unique_lock lock(mu_);
        released_.wait(lock, [this] { return !held_; });
        calls_.push_back(std::move(call));
        return {};
    }
    std::mutex mu_;
    std::condition_variable released_;
    bool held_ = false;
    std::vector<std::string> calls_;
};

// One run of the bridge's routing over a state file: outboxes, cache and router.
struct Routing {
    explicit Routing(platform::StateStore& state, bool closed = false) : cache(state) {
        if (closed) {
            // Nothing is delivered: the relays wait as when the process is killed.
            for (Outbox* outbox : {&main, &reaction, &telegram})
                (void)outbox->Close();
        }
    }
    bool Drain() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        return main.Drain(deadline) && reaction.Drain(deadline) && telegram.Drain(deadline);
    }

    RecordingParts parts;
    platform::Metrics metrics;
    MessageCache cache;
    RelayTracker tracker{metrics};
    Outbox main{"main Discord channel"}, reaction{"reaction Discord channel"},
        telegram{"Telegram chat"};
};

Router routerOf(Routing& run, platform::StateStore& state) {
    return Router({run.parts, run.parts, run.parts, run.metrics, run.cache, run.tracker, &state},
                  {run.main, run.reaction, run.telegram}, routerConfig());
}

TEST(RouterWithState, WaitingRelaysComeBackInOrderWithTheirNoncesAndTheirSourceConfirmed) {
    testsupport::TempFolder folder;
    const std::string path = folder.File("state.db");
    std::vector<bool> finished;
    auto ticket = [&] {
        return std::make_shared<RelayTicket>([&](bool done) { finished.push_back(done); });
    };
    {
        auto state = platform::StateStore::Open(path);
        ASSERT_TRUE(state.has_value()) << state.error().Text();
        Routing run(**state, /*closed=*/true);
        Router router = routerOf(run, **state);
        auto bob = discordMessage("900", "from discord", {"https://cdn/a.png"});
        bob.AuthorUsername = "bob";
        router.takeTelegramMessage(telegramMessage("one", "ann", 1, -5), ticket());
        router.takeDiscordMessage(bob);
        router.takeTelegramMessage(telegramMessage("two", "ann", 2, -5), ticket());
        router.onReactionAdded(-5, 1, "x", 77, 0, ticket());
        // Handed out again (a restart before the confirmation): nothing more is queued.
        router.takeTelegramMessage(telegramMessage("one", "ann", 1, -5), ticket());
        router.takeDiscordMessage(bob);
        // On disk, so each source could be confirmed although nothing was delivered.
        EXPECT_EQ(finished, std::vector<bool>(4, true)); // the reaction's two relays share one
        EXPECT_EQ(*(*state)->Count("main_channel"), 3u);
        EXPECT_EQ(*(*state)->Count("reaction_channel"), 1u);
        EXPECT_EQ(*(*state)->Count("telegram_chat"), 1u);
    }
    auto state = platform::StateStore::Open(path);
    ASSERT_TRUE(state.has_value()) << state.error().Text();
    Routing run(**state);
    Router router = routerOf(run, **state);
    EXPECT_EQ(router.resumeStoredRelays(), 5u);
    ASSERT_TRUE(
        router.storedRelaysQueued(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    ASSERT_TRUE(run.Drain());
    const std::vector<std::string> expected{
        "discord 111 " + relayNonce('m', {-5, 1}) + " [TG] ann: one",
        "discord 111 " + relayNonce('m', {-5, 2}) + " [TG] ann: two",
        "discord 111 " + relayNonce('n', {-5, 1, 77, 0}) + " реакция поставлена",
    };
    // Each outbox in its order; the outboxes go side by side.
    std::vector<std::string> main, reaction, towardsTelegram;
    for (const std::string& call : run.parts.Calls()) {
        (call.starts_with("discord 111 ")   ? main
         : call.starts_with("discord 222 ") ? reaction
                                            : towardsTelegram)
            .push_back(call);
    }
    EXPECT_EQ(main, expected);
    // The cached message was duplicated; the Discord message went as text with its link.
    EXPECT_EQ(reaction, std::vector<std::string>{"discord 222 " + relayNonce('d', {-5, 1, 77, 0}) +
                                                 " [TG] ann: one"});
    EXPECT_EQ(towardsTelegram,
              std::vector<std::string>{"telegram -100 [DS] bob: from discord\nhttps://cdn/a.png"});
    for (const char* destination : {"main_channel", "reaction_channel", "telegram_chat"})
        EXPECT_EQ(*(*state)->Count(destination), 0u) << destination;
}

TEST(RouterWithState, ABacklogPastTheOutboxBoundIsFedWithoutHoldingUpAndNewRelaysComeAfterIt) {
    testsupport::TempFolder folder;
    const std::string path = folder.File("state.db");
    constexpr int kStored = 1500; // past the outbox's bound of 1,000
    {
        auto state = platform::StateStore::Open(path);
        ASSERT_TRUE(state.has_value()) << state.error().Text();
        Routing run(**state, /*closed=*/true);
        Router router = routerOf(run, **state);
        for (int i = 1; i <= kStored; ++i)
            router.takeTelegramMessage(telegramMessage("m" + std::to_string(i), "ann", i, -5));
    }
    auto state = platform::StateStore::Open(path);
    ASSERT_TRUE(state.has_value()) << state.error().Text();
    Routing run(**state);
    run.parts.Hold(); // nothing can be delivered yet: a start that waited for room would hang
    Router router = routerOf(run, **state);
    EXPECT_EQ(router.resumeStoredRelays(), static_cast<std::size_t>(kStored));
    // New while the backlog is fed: after it, in order; one handed out again is not doubled.
    router.takeTelegramMessage(telegramMessage("live", "ann", kStored + 1, -5));
    router.takeTelegramMessage(telegramMessage("m1", "ann", 1, -5));
    EXPECT_LE(run.main.Queued(), Outbox::kDefaultBound);
    run.parts.Release();
    ASSERT_TRUE(
        router.storedRelaysQueued(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    ASSERT_TRUE(run.Drain());
    std::vector<std::string> expected;
    for (int i = 1; i <= kStored + 1; ++i) {
        expected.push_back("discord 111 " + relayNonce('m', {-5, i}) + " [TG] ann: " +
                           (i <= kStored ? "m" + std::to_string(i) : std::string("live")));
    }
    EXPECT_EQ(run.parts.Calls(), expected);
    EXPECT_EQ(*(*state)->Count("main_channel"), 0u);
}

TEST(RouterWithState, PastTheOutboxBoundRelaysWaitOnDiskAndTheListenerGoesOn) {
    testsupport::TempFolder folder;
    auto state = platform::StateStore::Open(folder.File("state.db"));
    ASSERT_TRUE(state.has_value()) << state.error().Text();
    Routing run(**state);
    run.parts.Hold(); // a long outage
    Router router = routerOf(run, **state);
    constexpr int kSent = 1500;
    std::vector<bool> finished;
    for (int i = 1; i <= kSent; ++i) {
        router.takeTelegramMessage(
            telegramMessage("m" + std::to_string(i), "ann", i, -5),
            std::make_shared<RelayTicket>([&](bool done) { finished.push_back(done); }));
    }
    // Every source confirmed, as every relay is on disk; memory holds the outbox's bound.
    EXPECT_EQ(finished, std::vector<bool>(kSent, true));
    EXPECT_EQ(*(*state)->Count("main_channel"), static_cast<std::size_t>(kSent));
    EXPECT_LE(run.main.Queued(), Outbox::kDefaultBound);
    run.parts.Release();
    ASSERT_TRUE(
        router.storedRelaysQueued(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    ASSERT_TRUE(run.Drain());
    const std::vector<std::string> calls = run.parts.Calls();
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(kSent));
    for (int i = 1; i <= kSent; ++i) {
        EXPECT_EQ(calls[static_cast<std::size_t>(i - 1)],
                  "discord 111 " + relayNonce('m', {-5, i}) + " [TG] ann: m" + std::to_string(i));
    }
}

// A relay read back goes on with the piece after those the state file says went.
TEST(RouterWithState, ARelayReadBackGoesOnWithItsNextPiece) {
    testsupport::TempFolder folder;
    const std::string path = folder.File("state.db");
    {
        auto state = platform::StateStore::Open(path);
        ASSERT_TRUE(state.has_value()) << state.error().Text();
        Routing run(**state, /*closed=*/true);
        Router router = routerOf(run, **state);
        router.takeDiscordMessage(discordMessage("900", "one|two|three"));
        auto waiting = (*state)->Peek("telegram_chat", 1);
        ASSERT_TRUE(waiting && waiting->size() == 1u);
        // As a delivery records it before its second piece goes.
        ASSERT_FALSE((*state)->RecordPieces((*waiting)[0].Sequence, 1));
    }
    auto state = platform::StateStore::Open(path);
    ASSERT_TRUE(state.has_value()) << state.error().Text();
    Routing run(**state);
    Router router = routerOf(run, **state);
    EXPECT_EQ(router.resumeStoredRelays(), 1u);
    ASSERT_TRUE(
        router.storedRelaysQueued(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    ASSERT_TRUE(run.Drain());
    EXPECT_EQ(run.parts.Calls(),
              (std::vector<std::string>{"telegram -100 two", "telegram -100 three"}));
}

TEST(RouterWithoutState, AnUndeliveredRelayLeavesItsSourceUnconfirmed) {
    RecordingParts parts;
    platform::Metrics metrics;
    MessageCache cache(10);
    RelayTracker tracker(metrics);
    Outbox main("main"), reaction("reaction"), telegram("telegram");
    (void)main.Close();
    Router router({parts, parts, parts, metrics, cache, tracker}, {main, reaction, telegram},
                  routerConfig());
    std::vector<bool> finished;
    router.takeTelegramMessage(
        telegramMessage("one", "ann", 1, -5),
        std::make_shared<RelayTicket>([&](bool done) { finished.push_back(done); }));
    EXPECT_EQ(finished, std::vector<bool>{false});
}

} // namespace
} // namespace velmora
