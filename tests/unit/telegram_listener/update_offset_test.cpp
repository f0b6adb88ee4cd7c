/*
 * Feeds lists of update ids to UpdateOffset and checks which ones it accepts and which offset
 * would be sent next. An id is accepted only if it is greater than the newest accepted one. The
 * next offset is that newest id plus one, held at the 64-bit maximum and given as 0 when it would
 * not be positive. Each table row gets a fresh object; the second test follows one object through
 * a refusal.
 */
#include "src/telegram_listener/update_offset.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace velmora {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct OffsetCase {
    const char* name;
    std::vector<std::int64_t> ids; // in the order the service hands them out
    std::vector<bool> accepted;    // whether each is handled
    std::int64_t next;             // the offset sent afterwards, 0 left out
};

const OffsetCase kOffsetCases[] = {
    {"nothing yet", {}, {}, 0},
    {"ascending", {100, 101, 105}, {true, true, true}, 106},
    {"ids going backwards in one batch", {2000, 1990}, {true, false}, 2001},
    {"the same id twice", {7, 7}, {true, false}, 8},
    {"the largest id: no overflow, repeats refused",
     {kMax - 1, kMax, kMax},
     {true, true, false},
     kMax},
    {"minus one: no offset sent, its repeat refused", {-1, -1}, {true, false}, 0},
    {"negative ids never give a negative offset", {kMin, -5}, {true, true}, 0},
    {"from negative to positive", {-1, 0, 1}, {true, true, true}, 2},
    {"zero as the first id", {0}, {true}, 1},
};

TEST(UpdateOffset, AcceptsOnlyNewerIdsAndNeverOverflows) {
    for (const OffsetCase& c : kOffsetCases) {
        SCOPED_TRACE(c.name);
        UpdateOffset offset;
        std::vector<bool> accepted;
        for (std::int64_t id : c.ids)
            accepted.push_back(offset.Accept(id));
        // Comparing whole vectors also fails a row whose ids and flags differ in number.
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(offset.Next(), c.next);
    }
}

TEST(UpdateOffset, NewestIsKeptAcrossRefusals) {
    UpdateOffset offset;
    EXPECT_FALSE(offset.Newest());
    ASSERT_TRUE(offset.Accept(50));
    EXPECT_FALSE(offset.Accept(10));
    EXPECT_EQ(offset.Newest(), 50);
    EXPECT_TRUE(offset.Accept(51));
    EXPECT_EQ(offset.Newest(), 51);
}

} // namespace
} // namespace velmora
