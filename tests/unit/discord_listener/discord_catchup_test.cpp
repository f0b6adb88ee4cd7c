#include "src/discord_listener/discord_catchup.h"

#include "tests/unit/state/state_test_support.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace velmora {
namespace {

platform::DiscordMessageCreate message(std::uint64_t id, std::string content, bool bot = false,
                                       std::string channel = "10") {
    platform::DiscordMessageCreate out;
    out.ID = std::to_string(id);
    out.ChannelID = std::move(channel);
    out.Content = std::move(content);
    out.AuthorUsername = "carol";
    out.AuthorBot = bot;
    return out;
}

platform::DiscordHistoryMessage read(std::uint64_t id, std::string content, bool bot = false) {
    return {id, message(id, std::move(content), bot)};
}

// A scripted channel history: each read takes the next answer and records what it asked for.
struct Script {
    std::mutex mu;
    std::vector<platform::DiscordHistory> answers;
    std::vector<std::string> asked; // "after limit"
    std::vector<std::string> handed;

    DiscordCatchup::Reader Reader() {
        return [this](const std::string&, std::uint64_t after, std::size_t limit) {
            std::lock_guard lock(mu);
            asked.push_back(std::to_string(after) + " " + std::to_string(limit));
            platform::DiscordHistory answer;
            if (!answers.empty()) {
                answer = std::move(answers.front());
                answers.erase(answers.begin());
            }
            return answer;
        };
    }
    // The gateway's filter stands in front of the handler: bots are dropped there.
    std::function<void(const platform::DiscordMessageCreate&)> Handle() {
        return [this](const platform::DiscordMessageCreate& m) {
            std::lock_guard lock(mu);
            if (!m.AuthorBot)
                handed.push_back(m.Content);
        };
    }
};

CatchupSettings settings(std::size_t limit = 500, platform::StateStore* state = nullptr) {
    CatchupSettings s;
    s.ChannelID = "10";
    s.Limit = limit;
    s.State = state;
    s.FirstRetry = std::chrono::milliseconds(0);
    return s;
}

TEST(DiscordCatchup, ReadsBackAfterTheNewestBeforeLiveMessagesEachOnceAcrossAFailedPage) {
    Script script;
    platform::DiscordHistory first;
    first.Messages = {read(101, "away 1"), read(102, "a bot's", true)};
    first.Failure = Error::Fail("HTTP 503 Service Unavailable");
    first.RetryAfter = std::chrono::milliseconds(0);
    first.Transient = true;
    platform::DiscordHistory second;
    second.Messages = {read(103, "away 2"), read(105, "both ways")};
    script.answers = {first, second};
    DiscordCatchup catchup(settings(10), script.Reader(), script.Handle());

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
    // The repeat goes on after the last message read, with what is left of the limit.
    EXPECT_EQ(script.asked, (std::vector<std::string>{"100 10", "102 8"}));
}

TEST(DiscordCatchup, WithAStateFileTheNewestTakenInOutlivesARestart) {
    testsupport::TempFolder folder;
    const std::string path = folder.File("state.db");
    {
        auto state = platform::StateStore::Open(path);
        ASSERT_TRUE(state.has_value()) << state.error().Text();
        Script script;
        // The router notes each message it takes in, as this handler does.
        auto noting = [&, handle = script.Handle()](const platform::DiscordMessageCreate& m) {
            handle(m);
            (void)(*state)->NoteDiscordMessage(m.ChannelID, std::stoull(m.ID));
        };
        DiscordCatchup catchup(settings(500, state->get()), script.Reader(), noting);
        catchup.Handle(message(200, "newest"));
        catchup.Handle(message(150, "older, later"));
    }
    auto state = platform::StateStore::Open(path);
    ASSERT_TRUE(state.has_value()) << state.error().Text();
    Script script;
    script.answers.resize(1);
    script.answers[0].Messages = {read(201, "while stopped")};
    DiscordCatchup catchup(settings(500, state->get()), script.Reader(), script.Handle());
    catchup.SessionStarted();
    catchup.Handle(message(202, "live"));
    EXPECT_EQ(script.asked, std::vector<std::string>{"200 500"});
    EXPECT_EQ(script.handed, (std::vector<std::string>{"while stopped", "live"}));
}

TEST(DiscordCatchup, ARefusalIsNotRepeated) {
    Script script;
    script.answers.resize(2);
    script.answers[0].Failure = Error::Fail("HTTP 403 Forbidden, {}");
    script.answers[1].Messages = {read(101, "never asked for")};
    DiscordCatchup catchup(settings(), script.Reader(), script.Handle());
    catchup.Handle(message(100, "before"));
    catchup.SessionStarted();
    catchup.Handle(message(102, "live"));
    EXPECT_EQ(script.asked, std::vector<std::string>{"100 500"});
    EXPECT_EQ(script.handed, (std::vector<std::string>{"before", "live"}));
}

TEST(DiscordCatchup, ALimitOfNoneReadsNothing) {
    Script script;
    DiscordCatchup catchup(settings(0), script.Reader(), script.Handle());
    catchup.Handle(message(100, "before"));
    catchup.SessionStarted();
    catchup.Handle(message(101, "live"));
    EXPECT_TRUE(script.asked.empty());
    EXPECT_EQ(script.handed, (std::vector<std::string>{"before", "live"}));
}

} // namespace
} // namespace velmora
