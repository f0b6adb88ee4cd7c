// The router over a table of routes: where each message goes, the heads, the trigger, the
// unrouted chats, one outbox per destination and a reload's new routes.
#include "platform/base/log.h"
#include "src/relay/relay_codec.h"
#include "src/relay/reply_target.h"
#include "src/relay/router.h"
#include "tests/unit/relay/relay_test_support.h"
#include "tests/unit/state/state_test_support.h"
#include "tests/unit/support/captured_log.h"
#include "tests/unit/support/fake_clock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace velmora {
namespace {

using testsupport::telegramMessage;

// Records each post by where it went; posts to one channel can be held until released.
class RecordingParts : public MediaFetching, public DiscordPosting, public TelegramSending {
public:
    Result<DownloadedFile> Fetch(const std::string&, MediaDestination) override {
        return Error::Fail("no files here");
    }
    std::uint64_t UploadLimit(MediaDestination) const override { return 10u << 20; }

    Error SendToDiscord(const std::string& channelID, const std::string& text, std::size_t,
                        const std::string& nonce, DiscordConversation* thread) override {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return !held_.contains(channelID); });
        const std::string note =
            thread && !thread->ReplyTo.empty() ? " (reply to " + thread->ReplyTo + ")" : "";
        posts_[channelID].push_back(text + note);
        nonces_[channelID].push_back(nonce);
        if (thread) {
            thread->Made.push_back({std::to_string(++made_), DiscordVia::Bot});
            thread->ReplyTo.clear();
        }
        changed_.notify_all();
        return {};
    }
    Error SendFilesToDiscord(const std::string& channelID, const std::vector<DownloadedFile>&,
                             const std::string& content, std::size_t headLength,
                             const std::string& nonce, bool* filesPosted,
                             DiscordConversation* thread) override {
        *filesPosted = false;
        return SendToDiscord(channelID, content, headLength, nonce, thread);
    }
    Error EditDiscordPost(const std::string& channelID, const DiscordPost& post,
                          const std::string& content) override {
        record(channelID, "edit " + post.MessageID + " " + content);
        return {};
    }
    Error DeleteDiscordPost(const std::string& channelID, const DiscordPost& post) override {
        record(channelID, "delete " + post.MessageID);
        return {};
    }
    Error SendToTelegram(std::int64_t chatID, const std::string& text, std::size_t,
                         TelegramConversation* thread, const TelegramEntities*) override {
        std::string note =
            thread && thread->ReplyTo ? " (reply to " + std::to_string(thread->ReplyTo) + ")" : "";
        record(std::to_string(chatID), text + note);
        if (thread) {
            const std::lock_guard lock(mu_);
            thread->Made.push_back({++made_, TelegramPart::Text});
            thread->ReplyTo = 0;
        }
        return {};
    }
    Error SendFilesToTelegram(std::int64_t chatID, const std::vector<DownloadedFile>&,
                              const std::string& caption, std::size_t* sentCount,
                              TelegramConversation* thread, const TelegramEntities*) override {
        *sentCount = 0;
        return SendToTelegram(chatID, caption, 0, thread, nullptr);
    }
    Error EditTelegramMessage(std::int64_t chatID, const TelegramPost& post,
                              const std::string& text, const TelegramEntities*) override {
        record(std::to_string(chatID), "edit " + std::to_string(post.MessageID) + " " + text);
        return {};
    }
    Error DeleteTelegramMessage(std::int64_t chatID, std::int64_t messageID) override {
        record(std::to_string(chatID), "delete " + std::to_string(messageID));
        return {};
    }
    Result<std::string> FileLink(const std::string&, std::int64_t) override {
        return Error::Fail("no links here");
    }

    void Hold(const std::string& channelID) {
        const std::lock_guard lock(mu_);
        held_.insert(channelID);
    }
    void Release(const std::string& channelID) {
        const std::lock_guard lock(mu_);
        held_.erase(channelID);
        changed_.notify_all();
    }
    // Waits (a condition, no sleep) until the destination has this many posts.
    bool AwaitPosts(const std::string& where, std::size_t count) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return posts_[where].size() >= count; });
    }
    std::map<std::string, std::vector<std::string>> Posts() {
        const std::lock_guard lock(mu_);
        std::map<std::string, std::vector<std::string>> nonEmpty;
        for (const auto& [where, posts] : posts_) {
            if (!posts.empty())
                nonEmpty.emplace(where, posts);
        }
        return nonEmpty;
    }
    std::vector<std::string> Nonces(const std::string& channelID) {
        const std::lock_guard lock(mu_);
        return nonces_[channelID];
    }

private:
    void record(const std::string& where, std::string what) {
        const std::lock_guard lock(mu_);
        posts_[where].push_back(std::move(what));
        changed_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable changed_;
    std::set<std::string> held_;
    std::map<std::string, std::vector<std::string>> posts_;
    std::map<std::string, std::vector<std::string>> nonces_;
    std::int64_t made_ = 0;
};

constexpr std::int64_t kA = -1001, kB = -1002, kC = -1003, kD = -1004;

Route route(std::int64_t chat, std::string channel, RouteDirection direction,
            std::string reactions = {}, bool conversation = false) {
    Route made;
    made.Chat = TelegramChatID::Parse(std::to_string(chat));
    made.ChannelID = std::move(channel);
    made.Direction = direction;
    made.ReactionChannelID = std::move(reactions);
    made.Trigger = "x";
    made.Edits = conversation;
    made.Replies = conversation;
    return made;
}

// "A<>X; B>Y reactions=R; C<Z" with X, Y, Z, R as 11, 22, 33, 44.
std::vector<Route> threeRoutes() {
    return {route(kA, "11", RouteDirection::Both), route(kB, "22", RouteDirection::ToDiscord, "44"),
            route(kC, "33", RouteDirection::ToTelegram)};
}

platform::DiscordMessageRecord discordIn(std::string channel, std::string id, std::string text) {
    platform::DiscordMessageRecord message = testsupport::discordMessage(std::move(id), text);
    message.ChannelID = std::move(channel);
    return message;
}

class RouterRoutesTest : public ::testing::Test {
protected:
    explicit RouterRoutesTest(std::vector<Route> table = threeRoutes())
        : routes(std::make_shared<const RouteTable>(std::move(table))) {}

    Router& router() {
        if (!made) {
            RouterParts with{parts, parts, parts, metrics, cache, tracker};
            with.Routes = &routes;
            with.Map = map.get();
            with.Now = [this] { return clock.Now(); };
            made = std::make_unique<Router>(
                with,
                [this](const Destination& where) {
                    const std::lock_guard lock(outboxesMu);
                    outboxNames.push_back(where.Name);
                    return std::make_unique<Outbox>(where.Name);
                },
                testsupport::routerConfig());
        }
        return *made;
    }
    // Every outbox drained: what was queued went.
    void drain() {
        for (Outbox* outbox : router().outboxes())
            ASSERT_TRUE(outbox->Drain(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    }

    RecordingParts parts;
    platform::Metrics metrics;
    MessageCache cache{10};
    RelayTracker tracker{metrics};
    std::unique_ptr<MessageMap> map;
    testing::FakeClock clock;
    CurrentRoutes routes;
    std::mutex outboxesMu;
    std::vector<std::string> outboxNames;
    std::unique_ptr<Router> made;
};

TEST_F(RouterRoutesTest, EachMessageGoesWhereItsRoutesLeadAndNowhereElse) {
    struct Case {
        std::string name;
        std::optional<std::int64_t> chat; // a Telegram message of this chat, else a Discord one
        std::string channel;
        std::map<std::string, std::vector<std::string>> posts;
    };
    const Case cases[] = {
        {"both ways, from Telegram", kA, "", {{"11", {"[TG] ann: hi"}}}},
        {"to Discord only, from Telegram", kB, "", {{"22", {"[TG] ann: hi"}}}},
        {"to Telegram only, from Telegram: nowhere", kC, "", {}},
        {"a chat of no route: nowhere", kD, "", {}},
        {"both ways, from Discord", std::nullopt, "11", {{"-1001", {"[DS] carol: hi"}}}},
        {"to Discord only, from Discord: nowhere", std::nullopt, "22", {}},
        {"to Telegram only, from Discord", std::nullopt, "33", {{"-1003", {"[DS] carol: hi"}}}},
        {"a channel of no route: nowhere", std::nullopt, "99", {}},
    };
    std::int64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingParts fresh;
        made.reset();
        // Each case its own router over the same table, so posts are only this case's.
        RouterParts each{fresh, fresh, fresh, metrics, cache, tracker};
        each.Routes = &routes;
        Router router(
            each, [](const Destination& where) { return std::make_unique<Outbox>(where.Name); },
            testsupport::routerConfig());
        if (c.chat)
            router.takeTelegramMessage(telegramMessage("hi", "ann", ++id, *c.chat));
        else
            router.takeDiscordMessage(discordIn(c.channel, std::to_string(++id), "hi"));
        for (Outbox* outbox : router.outboxes())
            ASSERT_TRUE(outbox->Drain(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
        EXPECT_EQ(fresh.Posts(), c.posts);
    }
}

class RouterFanOutTest : public RouterRoutesTest {
protected:
    // A to X and W, B to X too; X back to A.
    RouterFanOutTest()
        : RouterRoutesTest({route(kA, "11", RouteDirection::Both),
                            route(kA, "55", RouteDirection::ToDiscord),
                            route(kB, "11", RouteDirection::ToDiscord)}) {}
};

TEST_F(RouterFanOutTest, OneMessageGoesToEveryChannelAndHeadsNameTheChatWhereSeveralPostInto) {
    TelegramIncoming fromA = telegramMessage("hi", "ann", 1, kA);
    fromA.ChatTitle = "Alpha";
    TelegramIncoming fromB = telegramMessage("yo", "bob", 2, kB); // a chat without a title
    router().takeTelegramMessage(fromA);
    router().takeTelegramMessage(fromB);
    drain();
    const std::map<std::string, std::vector<std::string>> expected = {
        {"11", {"[TG] Alpha · ann: hi", "[TG] -1002 · bob: yo"}},
        {"55", {"[TG] ann: hi"}},
    };
    EXPECT_EQ(parts.Posts(), expected);
    // Discord takes a nonce its author used before as the same post: each channel's differs.
    ASSERT_EQ(parts.Nonces("11").size(), 2u);
    EXPECT_NE(parts.Nonces("11").front(), parts.Nonces("55").front());
}

TEST_F(RouterRoutesTest, TheTriggerRepostsToItsRoutesReactionChannelAndTheNoticeToItsChannel) {
    router().takeTelegramMessage(telegramMessage("look", "ann", 7, kB));
    router().onReactionAdded(kB, 7, "x", 100, 0);
    // A reaction in a chat whose route has no reaction channel: the notice only.
    router().takeTelegramMessage(telegramMessage("see", "ann", 8, kA));
    router().onReactionAdded(kA, 8, "x", 101, 0);
    // Not the trigger: the notice only.
    router().onReactionAdded(kB, 7, "y", 102, 0);
    drain();
    const std::map<std::string, std::vector<std::string>> expected = {
        {"11", {"[TG] ann: see", "реакция поставлена"}},
        {"22", {"[TG] ann: look", "реакция поставлена", "реакция поставлена"}},
        {"44", {"[TG] ann: look"}},
    };
    EXPECT_EQ(parts.Posts(), expected);
}

TEST_F(RouterRoutesTest, AChatWithoutARouteToDiscordHasOneLineAnHour) {
    CapturedLog log;
    const std::string line = "[Telegram] chat -1004 has no route; not relayed";
    router().takeTelegramMessage(telegramMessage("a", "ann", 1, kD));
    router().takeTelegramMessage(telegramMessage("b", "ann", 2, kD));
    clock.Advance(std::chrono::minutes(59));
    router().takeTelegramMessage(telegramMessage("c", "ann", 3, kD));
    EXPECT_EQ(log.Count(line), 1);
    // A chat routed to Telegram only has no route to Discord either, and a line of its own.
    router().takeTelegramMessage(telegramMessage("d", "ann", 4, kC));
    EXPECT_EQ(log.Count("[Telegram] chat -1003 has no route; not relayed"), 1);
    clock.Advance(std::chrono::minutes(1));
    router().takeTelegramMessage(telegramMessage("e", "ann", 5, kD));
    EXPECT_EQ(log.Count(line), 2);
    drain();
    EXPECT_TRUE(parts.Posts().empty());
}

TEST_F(RouterRoutesTest, AChannelThatHoldsItsPostsHoldsOnlyItself) {
    parts.Hold("11");
    for (std::int64_t id = 1; id <= 3; ++id) {
        router().takeTelegramMessage(telegramMessage("a" + std::to_string(id), "ann", id, kA));
        router().takeTelegramMessage(telegramMessage("b" + std::to_string(id), "bob", id, kB));
        router().takeDiscordMessage(discordIn("33", std::to_string(id), "z" + std::to_string(id)));
    }
    ASSERT_TRUE(parts.AwaitPosts("22", 3));
    ASSERT_TRUE(parts.AwaitPosts("-1003", 3));
    EXPECT_FALSE(parts.Posts().contains("11"));
    parts.Release("11");
    drain();
    const std::vector<std::string> inOrder = {"[TG] ann: a1", "[TG] ann: a2", "[TG] ann: a3"};
    EXPECT_EQ(parts.Posts()["11"], inOrder);
}

TEST_F(RouterRoutesTest, EveryDestinationHasItsOwnOutboxAndAReloadAddsTheNewOnes) {
    // Made by the first relay to each, named by channel and chat; the reaction channel is a
    // destination of its own.
    router().takeTelegramMessage(telegramMessage("a", "ann", 1, kA));
    router().takeTelegramMessage(telegramMessage("b", "bob", 2, kB));
    router().onReactionAdded(kB, 2, "x", 100, 0);
    router().takeDiscordMessage(discordIn("11", "8", "x"));
    router().takeDiscordMessage(discordIn("33", "9", "z"));
    drain();
    EXPECT_EQ(outboxNames, (std::vector<std::string>{"discord:11", "discord:22", "discord:44",
                                                     "telegram:-1001", "telegram:-1003"}));
    std::vector<Route> more = threeRoutes();
    more.push_back(route(kD, "66", RouteDirection::Both));
    routes.Set(std::make_shared<const RouteTable>(std::move(more)));
    router().takeTelegramMessage(telegramMessage("new", "dan", 1, kD));
    router().takeDiscordMessage(discordIn("66", "9", "back"));
    drain();
    EXPECT_EQ(outboxNames.size(), 7u);
    EXPECT_EQ(parts.Posts()["66"], std::vector<std::string>{"[TG] dan: new"});
    EXPECT_EQ(parts.Posts()["-1004"], std::vector<std::string>{"[DS] carol: back"});
    std::vector<std::string> labels;
    for (const platform::OutboxGauge& gauge : router().outboxGauges())
        labels.push_back(gauge.Destination);
    EXPECT_EQ(labels, outboxNames);
}

class RouterRouteOptionsTest : public RouterRoutesTest {
protected:
    // A both ways to X with edits and replies, and to W without; C from Z, edits off.
    RouterRouteOptionsTest()
        : RouterRoutesTest({route(kA, "11", RouteDirection::Both, {}, true),
                            route(kA, "55", RouteDirection::ToDiscord),
                            route(kC, "33", RouteDirection::ToTelegram)}) {
        map = std::make_unique<MessageMap>(100);
    }
};

TEST_F(RouterRouteOptionsTest, EditsAndRepliesFollowEachRoutesOptions) {
    router().takeTelegramMessage(telegramMessage("first", "ann", 1, kA));
    drain();
    // What A's first message became in X: its mapping is X's own.
    auto inX = map->Lookup(telegramMessageKey(kA, 1) + "@discord:11");
    ASSERT_TRUE(inX);
    const std::string post = discordID(inX->Mapping.Copies.front().Key);
    TelegramIncoming edit = telegramMessage("first!", "ann", 1, kA);
    edit.Edited = true;
    edit.UpdateID = 5;
    router().takeTelegramMessage(edit);
    TelegramIncoming reply = telegramMessage("answer", "bob", 2, kA);
    reply.Reply = ReplyQuote{telegramMessageKey(kA, 1), "ann", "first"};
    router().takeTelegramMessage(reply);
    drain();
    // Discord messages of Z, then an edit of one: Z's route carries no edits.
    router().takeDiscordMessage(discordIn("33", "900", "zed"));
    platform::DiscordMessageRecord changed = discordIn("33", "900", "zed!");
    changed.Event = platform::DiscordMessageEvent::Update;
    router().takeDiscordMessage(changed);
    // A Discord reply in X to the post A's first message became there: it answers that one.
    platform::DiscordMessageRecord back = discordIn("11", "901", "yes");
    back.ReplyToID = post;
    back.ReplyToAuthor = "Velmora";
    router().takeDiscordMessage(back);
    drain();
    const std::map<std::string, std::vector<std::string>> expected = {
        {"11",
         {"[TG] ann: first", "edit " + post + " [TG] ann: first!",
          "[TG] bob: answer (reply to " + post + ")"}},
        {"55", {"[TG] ann: first", "[TG] bob: answer"}},
        {"-1001", {"[DS] carol: yes (reply to 1)"}},
        {"-1003", {"[DS] carol: zed"}},
    };
    EXPECT_EQ(parts.Posts(), expected);
}

// A route a reload (or a restart with other routes) removed leaves what waits for it: it still
// goes, after it, in order.
TEST(RouterRoutesState, RelaysWaitingForADestinationNoRouteNamesStillGo) {
    testsupport::TempFolder folder;
    auto state = platform::StateStore::Open(folder.File("state.db"));
    ASSERT_TRUE(state) << state.error().Text();
    for (int i = 1; i <= 2; ++i) {
        TelegramMessageRelay relay;
        relay.Description = "waiting " + std::to_string(i);
        relay.Nonce = "n" + std::to_string(i);
        relay.Text = "left " + std::to_string(i);
        relay.Sender = "ann";
        platform::OutboxRelay row;
        row.Destination = "discord:99";
        row.SourceKey = "tg:-1001:" + std::to_string(i);
        row.Nonce = relay.Nonce;
        row.Payload = encodeRelay(relay);
        ASSERT_TRUE((*state)->Append(row));
    }
    RecordingParts parts;
    platform::Metrics metrics;
    MessageCache cache{10};
    RelayTracker tracker{metrics};
    CurrentRoutes routes(std::make_shared<const RouteTable>(threeRoutes()));
    RouterParts with{parts, parts, parts, metrics, cache, tracker, state->get()};
    with.Routes = &routes;
    Router router(
        with, [](const Destination& where) { return std::make_unique<Outbox>(where.Name); },
        testsupport::routerConfig());
    EXPECT_EQ(router.resumeStoredRelays(), 2u);
    ASSERT_TRUE(parts.AwaitPosts("99", 2));
    EXPECT_EQ(parts.Posts()["99"],
              (std::vector<std::string>{"[TG] ann: left 1", "[TG] ann: left 2"}));
    for (Outbox* outbox : router.outboxes())
        ASSERT_TRUE(outbox->Drain(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    EXPECT_EQ(*(*state)->Count("discord:99"), 0u);
}

} // namespace
} // namespace velmora
