/*
 * Two tables check the limits on preparing relays ahead of their delivery. FitsWindow is a plain
 * decision from the window, the load already ahead and the size of the next relay.
 * DescriptorReserve keeps state: it grants and takes back descriptors against a reading of how
 * many are open and how many are allowed. The second table therefore runs whole sequences of steps
 * and also checks how often the reading was made.
 */
#include "src/delivery/prepare_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

// A relay fits while fewer relays than the window holds are ahead and the byte sum stays within
// the limit, the limit included: 60 + 40 fits in 100, 60 + 41 does not. A relay larger than the
// whole window still goes when nothing is ahead, or it could never be prepared.
TEST(PrepareWindowTest, OneMoreGoesAheadWhileRelaysAndBytesAllow) {
    struct Case {
        std::string name;
        PrepareWindow window;
        WindowLoad ahead;
        // Zero stands for an unknown size: it passes at 99 of 100 bytes, but not once the window
        // is full.
        std::uint64_t bytes;
        bool fits;
    };
    const PrepareWindow small{3, 100, nullptr};
    const Case cases[] = {
        {"nothing ahead", small, {0, 0}, 10, true},
        {"the last relay the window holds", small, {2, 50}, 50, true},
        {"as many relays ahead as the window holds", small, {3, 0}, 0, false},
        {"the bytes would pass the window", small, {1, 60}, 41, false},
        {"the bytes fill the window exactly", small, {1, 60}, 40, true},
        {"larger than the window, alone ahead", small, {0, 0}, 500, true},
        {"larger than the window, behind another", small, {1, 1}, 500, false},
        {"unknown size, room left", small, {2, 99}, 0, true},
        {"unknown size, the window full of fetched bytes", small, {1, 100}, 0, false},
        {"a window of no relays", {0, 100, nullptr}, {0, 0}, 0, false},
        {"the defaults: eight relays", {}, {7, 0}, 0, true},
        {"the defaults: no ninth", {}, {8, 0}, 0, false},
        {"the defaults: 64 MiB", {}, {1, 32ull << 20}, 32ull << 20, true},
        {"the defaults: past 64 MiB", {}, {1, 32ull << 20}, (32ull << 20) + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FitsWindow(c.window, c.ahead, c.bytes), c.fits);
    }
}

// The open descriptors are read when nothing is taken; what the preparations hold afterwards is
// counted by what they took, not read again (it would count them twice). When a take would be
// refused, idle descriptors are reclaimed and the count read again.
TEST(PrepareWindowTest, TheReserveLeavesDescriptorsFreeBelowTheLimit) {
    using Reading = DescriptorReserve::Reading;
    struct Step {
        enum { Take, Give } op;
        std::size_t n;
        bool granted = true; // for Take
    };
    struct Case {
        std::string name;
        // First the open descriptors, then the limit. Unset means they could not be counted, and
        // then every take is granted.
        std::optional<Reading> reading;
        std::optional<Reading> afterReclaim; // unset: nothing to reclaim
        std::vector<Step> steps;
        std::size_t readings; // how often the descriptors were counted
    };
    const std::size_t kept = kDescriptorsKeptFree;
    // With 10 open and a limit of 10 + kept + 4, four descriptors can be handed out: two takes of
    // 2 pass and the third is refused. With room for one, each take of 2 reads, reclaims and reads
    // again, so two refused takes make four readings.
    const Case cases[] = {
        {"room for two downloads",
         Reading{10, 10 + kept + 4},
         std::nullopt,
         {{Step::Take, 2}, {Step::Take, 2}, {Step::Take, 2, false}},
         1},
        {"a download given back makes room, counted again once all are back",
         Reading{10, 10 + kept + 2},
         std::nullopt,
         {{Step::Take, 2}, {Step::Take, 2, false}, {Step::Give, 2}, {Step::Take, 2}},
         2},
        {"idle connections given up make room",
         Reading{20, 10 + kept + 4},
         Reading{10, 10 + kept + 4},
         {{Step::Take, 2}, {Step::Take, 2}, {Step::Take, 2, false}},
         3},
        {"nothing to reclaim",
         Reading{10, 10 + kept + 1},
         Reading{10, 10 + kept + 1},
         {{Step::Take, 2, false}, {Step::Take, 2, false}},
         4},
        {"a limit below what is open", Reading{40, 32}, std::nullopt, {{Step::Take, 2, false}}, 1},
        {"unknown: nothing held back",
         std::nullopt,
         std::nullopt,
         {{Step::Take, 2}, {Step::Take, 200}},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t readings = 0;
        std::optional<Reading> now = c.reading;
        // Left empty when the case has nothing to reclaim. The reserve must then refuse without
        // calling it, as calling an empty std::function throws, and without a second reading.
        std::function<void()> reclaim;
        if (c.afterReclaim)
            reclaim = [&] { now = c.afterReclaim; };
        // Both callbacks capture by reference, so a reclaim that changes now shows up in the next
        // reading.
        DescriptorReserve reserve(
            [&] {
                ++readings;
                return now;
            },
            reclaim);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& step = c.steps[i];
            if (step.op == Step::Take)
                EXPECT_EQ(reserve.TryTake(step.n), step.granted);
            else
                reserve.Give(step.n);
        }
        EXPECT_EQ(readings, c.readings);
    }
}

} // namespace
} // namespace velmora
