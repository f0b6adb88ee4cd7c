#include "src/app/startup_gate.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

// A stop while Preparing cuts start-up's waits short (the token check's transfer), whichever
// comes first; once the listeners start, the stop's own steps decide what is cancelled.
TEST(StartupGate, AStopWhilePreparingCutsStartupShortOnce) {
    enum class Order { StopThenCut, CutThenStop, StartingThenStop };
    struct Case {
        std::string name;
        Order order;
        int cuts;
    };
    const Case cases[] = {
        {"a stop before the cut is known: cut when it is", Order::StopThenCut, 1},
        {"a stop after it: cut at the stop", Order::CutThenStop, 1},
        {"once starting: never cut", Order::StartingThenStop, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartupGate gate;
        int cuts = 0;
        auto cut = [&cuts] { ++cuts; };
        switch (c.order) {
        case Order::StopThenCut:
            EXPECT_EQ(gate.RequestStop(), StartupGate::Phase::Preparing);
            gate.CutShortBy(cut);
            break;
        case Order::CutThenStop:
            gate.CutShortBy(cut);
            EXPECT_EQ(cuts, 0);
            EXPECT_EQ(gate.RequestStop(), StartupGate::Phase::Preparing);
            break;
        case Order::StartingThenStop:
            gate.CutShortBy(cut);
            ASSERT_TRUE(gate.Enter(StartupGate::Phase::Starting));
            EXPECT_EQ(gate.RequestStop(), StartupGate::Phase::Starting);
            break;
        }
        EXPECT_EQ(cuts, c.cuts);
        EXPECT_TRUE(gate.StopRequested());
        EXPECT_FALSE(gate.Enter(StartupGate::Phase::Running)); // start-up goes no further
    }
}

} // namespace
} // namespace velmora
