#include "src/app/command_line.h"
#include "src/app/health.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(CommandLine, Table) {
    struct Case {
        std::vector<std::string_view> Args;
        Command What;
        std::string Problem;
    };
    const Case cases[] = {
        {{}, Command::Run, ""},
        {{"--check"}, Command::Check, ""},
        {{"--version"}, Command::Version, ""},
        {{"-V"}, Command::Version, ""},
        {{"--help"}, Command::Help, ""},
        {{"-h"}, Command::Help, ""},
        {{"--Check"}, Command::Usage, "unknown option '--Check'"},
        {{"--check=1"}, Command::Usage, "unknown option '--check=1'"},
        {{"-"}, Command::Usage, "unknown option '-'"},
        {{""}, Command::Usage, "unexpected argument ''"},
        {{"check"}, Command::Usage, "unexpected argument 'check'"},
        {{"--help", "--help"}, Command::Usage, "one option at most"},
    };
    for (const Case& c : cases) {
        CommandLine parsed = parseCommandLine(c.Args);
        EXPECT_EQ(parsed.What, c.What) << (c.Args.empty() ? "(none)" : c.Args[0]);
        EXPECT_EQ(parsed.Problem, c.Problem);
    }
}

TEST(Health, Table) {
    using namespace std::chrono_literals;
    const auto start = std::chrono::steady_clock::time_point(1000s);
    struct Case {
        const char* Name;
        std::chrono::seconds Now; // after start
        std::optional<std::chrono::seconds> LastPoll;
        bool Gateway;
        bool Healthy;
        const char* Reason;
    };
    const Case cases[] = {
        {"fresh start counts as polled", 5s, std::nullopt, true, true, ""},
        {"no poll long after the start", 120s, std::nullopt, true, false,
         "no Telegram poll has ended since the start 120 s ago"},
        {"recent poll", 500s, 450s, true, true, ""},
        {"poll just under the limit", 569s, 450s, true, true, ""},
        {"poll at the limit", 570s, 450s, true, false, "no Telegram poll has ended for 120 s"},
        {"gateway down", 10s, 9s, false, false, "the Discord gateway session is not ready"},
        {"stale poll is reported before the gateway", 300s, 10s, false, false,
         "no Telegram poll has ended for 290 s"},
    };
    for (const Case& c : cases) {
        std::optional<std::chrono::steady_clock::time_point> lastPoll;
        if (c.LastPoll)
            lastPoll = start + *c.LastPoll;
        auto report = judgeHealth(start + c.Now, start, lastPoll, c.Gateway);
        EXPECT_EQ(report.Healthy, c.Healthy) << c.Name;
        EXPECT_EQ(report.Reason, c.Reason) << c.Name;
    }
}

} // namespace
} // namespace velmora
