#include "src/delivery/edit_plan.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(PlanEdit, SplitsAgainAndTellsWhichPostsToEditAddAndDelete) {
    const std::string head = "[TG] Alice: ";
    const std::string word = "word ";
    auto words = [&](std::size_t n) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i)
            text += word;
        return head + text.substr(0, text.size() - 1);
    };
    struct Case {
        const char* name;
        std::string content;
        std::size_t posts;
        std::size_t edited;
        std::size_t added;
        std::size_t dropFrom;
    };
    // 20 characters a post: a head and two words fit; each further two words need a post.
    const Case cases[] = {
        {"same length", words(1), 1, 1, 0, 1},
        {"grows into two posts", words(3), 1, 1, 1, 1},
        {"grows into three posts", words(6), 1, 1, 2, 1},
        {"shrinks to one post", words(1), 3, 1, 0, 1},
        {"shrinks by one", words(4), 3, 2, 0, 2},
        {"stays at two", words(4), 2, 2, 0, 2},
    };
    for (const Case& c : cases) {
        EditPlan plan = planEdit(c.content, head.size(), 20, TextMeasure::CodePoints, 10, c.posts);
        EXPECT_EQ(plan.Edited.size(), c.edited) << c.name;
        EXPECT_EQ(plan.Added.size(), c.added) << c.name;
        EXPECT_EQ(plan.DropFrom, c.dropFrom) << c.name;
        // Nothing lost: the pieces are the text split as a new relay would be.
        std::vector<std::string> all = plan.Edited;
        all.insert(all.end(), plan.Added.begin(), plan.Added.end());
        EXPECT_EQ(all, SplitText(c.content, 20, TextMeasure::CodePoints, head.size(), 10))
            << c.name;
        EXPECT_EQ(all.front().substr(0, head.size()), head) << c.name;
    }
}

} // namespace
} // namespace velmora
