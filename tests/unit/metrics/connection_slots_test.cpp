/*
 * Checks how ConnectionSlots makes room for a new connection: it closes the oldest one that is
 * only waiting and leaves those that are answering alone. Each test opens slots, sets their Close
 * callbacks to count calls, and then asks for room.
 */
#include "platform/metrics/connection_slots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::platform {
namespace {

TEST(ConnectionSlots, ANewConnectionTakesThePlaceOfTheOldestThatOnlyWaits) {
    struct Case {
        const char* what;
        std::vector<bool> waiting; // oldest first
        int closed;                // index closed; -1 for none
    };
    const Case cases[] = {
        {"all idle: the oldest", {true, true, true}, 0},
        {"the oldest answering: the next", {false, true, true}, 1},
        {"only the newest waits", {false, false, true}, 2},
        {"every one answering: none", {false, false, false}, -1},
        {"none open", {}, -1},
    };
    for (const auto& c : cases) {
        ConnectionSlots slots;
        std::vector<int> closes(c.waiting.size(), 0);
        for (std::size_t i = 0; i < c.waiting.size(); ++i) {
            // This handle goes out of scope with each pass, yet the slot must stay counted and its
            // Close callable afterwards, so slots has to hold on to it.
            auto slot = slots.Open();
            slot->Waiting = c.waiting[i];
            // The index is captured by value because i moves on before the callback runs.
            slot->Close = [&closes, i] { ++closes[i]; };
        }
        EXPECT_EQ(slots.CloseOldestWaiting(), c.closed >= 0) << c.what;
        for (std::size_t i = 0; i < closes.size(); ++i)
            EXPECT_EQ(closes[i], static_cast<int>(i) == c.closed ? 1 : 0) << c.what << " " << i;
        // The count drops as soon as a slot is closed for room, without waiting for Closed.
        EXPECT_EQ(slots.Count(), c.waiting.size() - (c.closed >= 0 ? 1 : 0)) << c.what;
    }
}

TEST(ConnectionSlots, OneClosedForRoomIsNotClosedAgain) {
    ConnectionSlots slots;
    int closes = 0;
    // Waiting is not set here, so the assertion below also shows that a slot counts as waiting
    // from the start.
    auto first = slots.Open();
    first->Close = [&closes] { ++closes; };
    ASSERT_TRUE(slots.CloseOldestWaiting());
    // Reporting the end of a slot that was already removed must leave the count at 0 and not take
    // it off twice.
    slots.Closed(first); // its coroutine ends later
    EXPECT_FALSE(slots.CloseOldestWaiting());
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(slots.Count(), 0U);
}

} // namespace
} // namespace velmora::platform
