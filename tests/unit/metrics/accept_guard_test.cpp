#include "platform/metrics/accept_guard.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
using Clock = ThrottledFailureLog::Clock;

TEST(ThrottledFailureLog, WritesTheFirstThenOneAMinuteWithTheCountLeftOut) {
    ThrottledFailureLog log;
    const Clock::time_point t0{};
    struct Step {
        Clock::duration At;
        std::optional<std::string> Written;
    };
    const std::vector<Step> steps = {
        {0s, "failed: EMFILE"},
        {1s, std::nullopt},
        {30s, std::nullopt},
        {59s, std::nullopt},
        {60s, "failed: EMFILE (3 more since the last such line)"},
        {200s, "failed: EMFILE"},
        {200s + 1ms, std::nullopt},
    };
    for (const Step& step : steps)
        EXPECT_EQ(log.Note(t0 + step.At, "failed: EMFILE"), step.Written)
            << "at " << std::chrono::duration_cast<std::chrono::milliseconds>(step.At).count();
}

TEST(LeavesRelayReserve, KeepsTheTopDescriptorsForRelaying) {
    struct Case {
        int Fd;
        long Limit;
        bool Leaves;
    };
    for (const Case& c : std::vector<Case>{{10, 1024, true},
                                           {959, 1024, true},
                                           {960, 1024, false},
                                           {1023, 1024, false},
                                           {5, 60, false},
                                           {-1, 1024, false}})
        EXPECT_EQ(LeavesRelayReserve(c.Fd, c.Limit), c.Leaves) << c.Fd << " of " << c.Limit;
}

} // namespace
} // namespace velmora::platform
