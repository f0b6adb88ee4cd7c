#include "src/app/command_line.h"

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

} // namespace
} // namespace velmora
