#include "src/discord_listener/discord_catchup.h"

#include "platform/discord/discord_limits.h"
#include "tests/unit/state/state_test_support.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

platform::DiscordMessageRecord message(std::uint64_t id, std::string content, bool bot = false,
                                       std::string channel = "10") {
    platform::DiscordMessageRecord out;
    out.ID = std::to_string(id);
    out.ChannelID = std::move(channel);
    out.Content = std::move(content);
    out.AuthorUsername = "carol";
    out.AuthorBot = bot;
    return out;
}

platform::DiscordHistoryMessage read(std::uint64_t id, std::string content, bool bot = false,
                                     bool edited = false) {
    return {id, message(id, std::move(content), bot), edited};
}

using Answer = Result<platform::DiscordHistoryPage>;

// A page of these messages, as full as the query asked for when full.
Answer page(std::vector<platform::DiscordHistoryMessage> messages, std::size_t elements = 0) {
    platform::DiscordHistoryPage out;
    out.Elements = elements ? elements : messages.size();
    for (const auto& m : messages) {
        out.NewestID = std::max(out.NewestID, m.ID);
        out.OldestID = out.OldestID ? std::min(out.OldestID, m.ID) : m.ID;
    }
    out.Messages = std::move(messages);
    return out;
}

struct Failed {
    platform::AttemptFailure Failure;
    std::string Text;
};

// A scripted channel history: each read takes the next answer and records what it asked for;
// the waits of the repeats move a clock of its own.
struct Script {
    std::mutex mu;
    std::vector<std::variant<Answer, Failed>> answers;
    std::vector<std::string> asked; // "<side> <id> <limit>"
    std::vector<std::string> handed;
    std::vector<std::chrono::steady_clock::duration> waits;
    std::chrono::steady_clock::time_point clock{};
    std::condition_variable changed;

    DiscordCatchup::Reader Reader() {
        return [this](const std::string&, const platform::DiscordHistoryQuery& query,
                      platform::AttemptFailure& failure) -> Answer {
            std::lock_guard lock(mu);
            const char* side = query.Anchor == platform::DiscordHistoryQuery::Side::After ? "after"
                               : query.Anchor == platform::DiscordHistoryQuery::Side::Before
                                   ? "before"
                                   : "newest";
            asked.push_back(fmt::format("{} {} {}", side, query.ID, query.Limit));
            if (answers.empty())
                return page({});
            auto answer = std::move(answers.front());
            answers.erase(answers.begin());
            if (auto* failed = std::get_if<Failed>(&answer)) {
                failure = failed->Failure;
                return Error::Fail(failed->Text);
            }
            return std::move(std::get<Answer>(answer));
        };
    }
    // The gateway's filter stands in front of the handler: bots are dropped there.
    std::function<void(const platform::DiscordMessageRecord&)> Handle() {
        return [this](const platform::DiscordMessageRecord& m) {
            std::lock_guard lock(mu);
            if (m.AuthorBot)
                return;
            using Event = platform::DiscordMessageEvent;
            handed.push_back(m.Event == Event::Create   ? m.Content
                             : m.Event == Event::Update ? "edited " + m.ID + ": " + m.Content
                                                        : "deleted " + m.ID);
            changed.notify_all();
        };
    }
    // What was handed on once count messages were, in any order.
    std::multiset<std::string> awaitHanded(std::size_t count) {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return handed.size() >= count; });
        return {handed.begin(), handed.end()};
    }
    platform::RepeatTiming Timing() {
        return {[this] {
                    std::lock_guard lock(mu);
                    return clock;
                },
                [this](std::chrono::steady_clock::duration wait) {
                    std::lock_guard lock(mu);
                    waits.push_back(wait);
                    clock += wait;
                },
                {}};
    }
};

platform::AttemptFailure status(std::int64_t code) {
    return {platform::AttemptFailure::Status, code, std::nullopt, {}};
}

platform::AttemptFailure rateLimited(std::chrono::seconds wait) {
    return {platform::AttemptFailure::RateLimited, 429, wait, {}};
}

CatchupSettings settings(Script& script, std::size_t limit = 500,
                         platform::StateStore* state = nullptr) {
    CatchupSettings s;
    s.ChannelID = "10";
    s.Limit = limit;
    s.State = state;
    s.RetryLimit = std::chrono::seconds(300); // the setting's default
    s.Timing = script.Timing();
    return s;
}

TEST(DiscordCatchup, ReadsBackAfterTheNewestBeforeLiveMessagesEachOnceAcrossAFailedPage) {
    Script script;
    script.answers.push_back(page({read(101, "away 1"), read(102, "a bot's", true)}, 4));
    script.answers.push_back(Failed{status(503), "HTTP 503 Service Unavailable"});
    script.answers.push_back(page({read(103, "away 2"), read(105, "both ways")}));
    DiscordCatchup catchup(settings(script, 4), script.Reader(), script.Handle());

    // A first session with nothing taken in yet reads nothing back.
    catchup.SessionStarted();
    catchup.Handle(message(100, "before"));
    catchup.Handle(message(100, "before")); // delivered twice: handed on once
    // Another channel's messages are no concern of the catch-up.
    catchup.Handle(message(7, "elsewhere", false, "11"));

    catchup.SessionStarted();
    // Waits for the catch-up, then is known as read back already.
    catchup.Handle(message(105, "both ways"));
    catchup.Handle(message(106, "live"));
    EXPECT_EQ(script.handed, (std::vector<std::string>{"before", "elsewhere", "away 1", "away 2",
                                                       "both ways", "live"}));
    // Page after page from the last one read, with what is left of the limit; the failed page
    // repeated after the policy's back-off.
    EXPECT_EQ(script.asked, (std::vector<std::string>{"after 100 4", "after 102 2", "after 102 2",
                                                      "newest 0 1"}));
    EXPECT_EQ(script.waits, std::vector<std::chrono::steady_clock::duration>{1s});
}

TEST(DiscordCatchup, WithAStateFileTheNewestTakenInOutlivesARestart) {
    testsupport::TempFolder folder;
    const std::string path = folder.File("state.db");
    {
        auto state = platform::StateStore::Open(path);
        ASSERT_TRUE(state.has_value()) << state.error().Text();
        Script script;
        DiscordCatchup catchup(settings(script, 500, state->get()), script.Reader(),
                               script.Handle());
        catchup.Handle(message(200, "newest"));
        catchup.Handle(message(150, "older, later"));
        // An id from the far future is never kept as the newest.
        catchup.Handle(message(18446744073709551615ull, "far ahead"));
    }
    auto state = platform::StateStore::Open(path);
    ASSERT_TRUE(state.has_value()) << state.error().Text();
    Script script;
    script.answers.push_back(page({read(201, "while stopped")}));
    DiscordCatchup catchup(settings(script, 500, state->get()), script.Reader(), script.Handle());
    catchup.SessionStarted();
    catchup.Handle(message(202, "live"));
    EXPECT_EQ(script.asked, std::vector<std::string>{"after 200 100"});
    EXPECT_EQ(script.handed, (std::vector<std::string>{"while stopped", "live"}));
}

// What the repeat policy decides for the catch-up's reads: a refusal is not repeated, a 429 is
// waited out within DELIVERY_RETRY_LIMIT, and one asking for longer gives the read up at once;
// either way the live message goes.
TEST(DiscordCatchup, RepeatsAsThePolicyDecides) {
    struct Case {
        const char* name;
        Failed failure;
        std::vector<std::string> asked;
        std::vector<std::chrono::steady_clock::duration> waits;
        std::vector<std::string> handed;
    };
    const Case cases[] = {
        {"a refusal",
         {status(403), "HTTP 403 Forbidden, {}"},
         {"after 100 100"},
         {},
         {"before", "live"}},
        {"a 429 within the limit",
         {rateLimited(40s), "HTTP 429"},
         {"after 100 100", "after 100 100"},
         {40s},
         {"before", "away", "live"}},
        {"a 429 past the limit",
         {rateLimited(100000s), "HTTP 429"},
         {"after 100 100"},
         {},
         {"before", "live"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.answers.push_back(c.failure);
        script.answers.push_back(page({read(101, "away")}));
        CatchupSettings s = settings(script);
        s.RetryLimit = 300s;
        DiscordCatchup catchup(s, script.Reader(), script.Handle());
        catchup.Handle(message(100, "before"));
        catchup.SessionStarted();
        catchup.Handle(message(102, "live"));
        // Live messages do not wait for a read that waits longer than they may.
        EXPECT_EQ(script.awaitHanded(c.handed.size()),
                  std::multiset<std::string>(c.handed.begin(), c.handed.end()));
        std::lock_guard lock(script.mu);
        EXPECT_EQ(script.asked, c.asked);
        EXPECT_EQ(script.waits, c.waits);
    }
}

TEST(DiscordCatchup, ALimitOfNoneReadsNothing) {
    Script script;
    DiscordCatchup catchup(settings(script, 0), script.Reader(), script.Handle());
    catchup.Handle(message(100, "before"));
    catchup.SessionStarted();
    catchup.Handle(message(101, "live"));
    EXPECT_TRUE(script.asked.empty());
    EXPECT_EQ(script.handed, (std::vector<std::string>{"before", "live"}));
}

TEST(DiscordCatchup, PastTheLimitTheRestIsLeftOutForGood) {
    testsupport::TempFolder folder;
    auto state = platform::StateStore::Open(folder.File("state.db"));
    ASSERT_TRUE(state.has_value()) << state.error().Text();
    Script script;
    script.answers.push_back(page({read(101, "away 1"), read(102, "away 2")}));
    script.answers.push_back(page({read(125, "the newest")}));
    DiscordCatchup catchup(settings(script, 2, state->get()), script.Reader(), script.Handle());
    catchup.Handle(message(100, "before"));
    catchup.SessionStarted();
    catchup.Handle(message(126, "live"));
    EXPECT_EQ(script.asked, (std::vector<std::string>{"after 100 2", "newest 0 1"}));
    EXPECT_EQ(script.handed, (std::vector<std::string>{"before", "away 1", "away 2", "live"}));
    auto stored = (*state)->NewestDiscordMessage("10");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, std::optional<std::uint64_t>(126));
}

TEST(DiscordCatchup, EditsAndDeletionsOfRelayedMessagesOfTheLastHour) {
    const std::uint64_t now = platform::SnowflakeAt(std::chrono::system_clock::now());
    const std::uint64_t old = platform::SnowflakeAt(std::chrono::system_clock::now() - 2h);
    auto id = [now](std::uint64_t n) { return now + (n << 22); };
    Script script;
    CatchupSettings s = settings(script, 0);
    // Relayed before the start (in the map only) or in this run; id(8) lies past the newest.
    s.RelayedIDs = [&] {
        return std::vector<std::uint64_t>{old, id(1), id(2), id(3), id(4), id(6), id(8)};
    };
    DiscordCatchup catchup(s, script.Reader(), script.Handle());
    for (std::uint64_t m : {id(4), id(5), id(6)})
        catchup.Handle(message(m, "first"));
    // Edited while away: id(1) (relayed), id(5) (not relayed) and the message of two hours ago;
    // id(2) and id(6) deleted; id(3) refused by the decoding (there, unread).
    script.answers.push_back(
        page({read(old, "old, edited", false, true), read(id(1), "edited", false, true),
              read(id(4), "as it was"), read(id(5), "not relayed", false, true)},
             5));
    std::get<Answer>(script.answers.back())->Unreadable = {id(3)};
    catchup.SessionStarted();
    catchup.Handle(message(id(7), "live"));
    EXPECT_EQ(script.asked, std::vector<std::string>{fmt::format("before {} 100", id(6) + 1)});
    const std::vector<std::string> expected = {"edited " + std::to_string(id(1)) + ": edited",
                                               "deleted " + std::to_string(id(2)),
                                               "deleted " + std::to_string(id(6)), "live"};
    EXPECT_EQ(std::vector<std::string>(script.handed.end() - 4, script.handed.end()), expected);
}

} // namespace
} // namespace velmora
