#include "src/app/health.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Health, Table) {
    using namespace std::chrono_literals;
    const auto start = std::chrono::steady_clock::time_point(1000s);
    struct Case {
        const char* Name;
        std::chrono::seconds Now; // after start
        std::optional<std::chrono::seconds> LastPoll;
        std::optional<std::chrono::seconds> OpenPoll; // accepted by the server, still open
        bool Gateway;
        bool Healthy;
        const char* Reason;
    };
    const Case cases[] = {
        {"fresh start counts as polled", 5s, std::nullopt, std::nullopt, true, true, ""},
        {"no poll long after the start", 120s, std::nullopt, std::nullopt, true, false,
         "no Telegram poll has ended since the start 120 s ago"},
        {"recent poll", 500s, 450s, std::nullopt, true, true, ""},
        {"poll just under the limit", 569s, 450s, std::nullopt, true, true, ""},
        {"poll at the limit", 570s, 450s, std::nullopt, true, false,
         "no Telegram poll has ended for 120 s"},
        {"gateway down", 10s, 9s, std::nullopt, false, false,
         "the Discord gateway session is not ready"},
        {"stale poll is reported before the gateway", 300s, 10s, std::nullopt, false, false,
         "no Telegram poll has ended for 290 s"},
        // Telegram back after an outage: the long poll it holds counts at once.
        {"long poll open after an outage", 700s, 300s, 695s, true, true, ""},
        {"long poll open for too long", 900s, 300s, 780s, true, false,
         "no Telegram poll has ended for 600 s"},
        {"open poll does not hide the gateway", 700s, 300s, 695s, false, false,
         "the Discord gateway session is not ready"},
    };
    for (const Case& c : cases) {
        std::optional<std::chrono::steady_clock::time_point> lastPoll;
        std::optional<std::chrono::steady_clock::time_point> openPoll;
        if (c.LastPoll)
            lastPoll = start + *c.LastPoll;
        if (c.OpenPoll)
            openPoll = start + *c.OpenPoll;
        auto report = judgeHealth(start + c.Now, start, lastPoll, openPoll, c.Gateway);
        EXPECT_EQ(report.Healthy, c.Healthy) << c.Name;
        EXPECT_EQ(report.Reason, c.Reason) << c.Name;
    }
}

} // namespace
} // namespace velmora
