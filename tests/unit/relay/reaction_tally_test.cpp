#include "src/relay/reaction_tally.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

// One step on a message: an actor's reaction added or removed, and what the tally answers.
struct Step {
    bool add;
    const char* actor;
    const char* emoji;
    bool answer;                      // Add: appeared; Remove: vanished
    bool known = true;                // Remove: the actor's reaction was held
    std::optional<std::string> shown; // TakeLatest after the step
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

const Case kCases[] = {
    {"the last one out takes it away",
     {{true, "a", "👍", true, true, "👍"},
      {true, "b", "👍", false, true, std::nullopt},
      {false, "a", "👍", false, true, std::nullopt},
      {false, "b", "👍", true, true, ""}}},
    {"the latest added shows, the one left when it goes",
     {{true, "a", "👍", true, true, "👍"},
      {true, "b", "🔥", true, true, "🔥"},
      {false, "b", "🔥", true, true, "👍"},
      {false, "a", "👍", true, true, ""}}},
    {"adding again what is held makes it the latest",
     {{true, "a", "👍", true, true, "👍"},
      {true, "b", "🔥", true, true, "🔥"},
      {true, "c", "👍", false, true, "👍"},
      {false, "c", "👍", false, true, std::nullopt}}},
    {"the same actor twice counts once",
     {{true, "a", "👍", true, true, "👍"},
      {true, "a", "👍", false, true, std::nullopt},
      {false, "a", "👍", true, true, ""}}},
    {"a removal never seen added is unknown and changes nothing",
     {{true, "a", "👍", true, true, "👍"},
      {false, "b", "👍", false, false, std::nullopt},
      {false, "b", "🔥", false, false, std::nullopt},
      {false, "a", "👍", true, true, ""}}},
    {"a removal on a message never seen is unknown",
     {{false, "a", "👍", false, false, std::nullopt}}},
};

TEST(ReactionTally, RemovesOnlyWhenNobodysRemainsAndShowsTheLatest) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ReactionTally tally;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = c.steps[i];
            if (step.add) {
                EXPECT_EQ(tally.Add("m", step.actor, step.emoji), step.answer);
            } else {
                const ReactionTally::Removal removal = tally.Remove("m", step.actor, step.emoji);
                EXPECT_EQ(removal.Known, step.known);
                EXPECT_EQ(removal.Vanished, step.answer);
            }
            EXPECT_EQ(tally.TakeLatest("m"), step.shown);
        }
    }
}

TEST(ReactionTally, ClearingTakesOnlyThatPostsReactions) {
    ReactionTally tally;
    tally.Add("m", "a@1", "👍");
    tally.Add("m", "b@2", "👍");
    tally.Add("m", "a@1", "🔥");
    EXPECT_EQ(tally.TakeLatest("m"), "🔥");
    EXPECT_TRUE(tally.Clear("m", "", "@1"));
    EXPECT_EQ(tally.TakeLatest("m"), "👍"); // the other post's remains
    EXPECT_TRUE(tally.Clear("m", "👍", "@2"));
    EXPECT_EQ(tally.TakeLatest("m"), "");
    EXPECT_FALSE(tally.Clear("never", "", "@1"));
}

TEST(ReactionTally, AnonymousTotalsReplaceTheLastOnes) {
    ReactionTally tally;
    auto first = tally.SetTotals("m", {{"👍", 2}, {"🔥", 0}});
    EXPECT_EQ(first.Appeared, std::vector<std::string>{"👍"});
    EXPECT_TRUE(first.Vanished.empty());
    auto second = tally.SetTotals("m", {{"👍", 1}, {"🎉", 1}});
    EXPECT_EQ(second.Appeared, std::vector<std::string>{"🎉"});
    EXPECT_TRUE(second.Vanished.empty());
    auto none = tally.SetTotals("m", {});
    EXPECT_TRUE(none.Appeared.empty());
    EXPECT_EQ(none.Vanished, (std::vector<std::string>{"🎉", "👍"}));
}

TEST(ReactionTally, PastItsBoundsItForgetsTheLeastRecentMessageAndCountsActorsUnnamed) {
    ReactionTally tally;
    tally.Add("oldest", "a", "👍");
    for (std::size_t i = 0; i < ReactionTally::kMessages; ++i)
        tally.Add("m" + std::to_string(i), "a", "👍");
    EXPECT_FALSE(tally.Remove("oldest", "a", "👍").Known);
    EXPECT_TRUE(tally.Remove("m0", "a", "👍").Known);

    // Past the actors' bound a message's reactions are counted without their actors: the
    // emoji stays until as many removals came.
    ReactionTally crowded;
    for (std::size_t i = 0; i < ReactionTally::kActorsPerMessage + 2; ++i)
        crowded.Add("m", "user" + std::to_string(i), "👍");
    const std::string late = "user" + std::to_string(ReactionTally::kActorsPerMessage);
    EXPECT_EQ(crowded.Remove("m", late, "👍").Vanished, false);
    for (std::size_t i = 0; i < ReactionTally::kActorsPerMessage; ++i)
        EXPECT_FALSE(crowded.Remove("m", "user" + std::to_string(i), "👍").Vanished);
    const ReactionTally::Removal last = crowded.Remove("m", "someone", "👍");
    EXPECT_TRUE(last.Known);
    EXPECT_TRUE(last.Vanished);
}

} // namespace
} // namespace velmora
