#include "platform/discord/gateway/recent_ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::platform {
namespace {

TEST(RecentIds, RecognisesRecentIdsAndForgetsTheOldestPastItsCapacity) {
    RecentIds ids(3);
    struct Step {
        std::string Id;
        bool New;
    };
    const std::vector<Step> steps = {
        {"1", true}, {"2", true},  {"1", false}, {"3", true},
        {"", true},  {"", true},   {"4", true}, // "1" is forgotten
        {"1", true}, {"3", false}, {"2", true},
    };
    for (const Step& step : steps)
        EXPECT_EQ(ids.Insert(step.Id), step.New) << '"' << step.Id << '"';
}

} // namespace
} // namespace velmora::platform
