#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

enum class Command { Run, Check, Version, Help, Usage };

struct CommandLine {
    Command What = Command::Run;
    std::string Problem; // for Usage: what was wrong, e.g. "unknown option '--x'"
};

// The arguments after the program name. No argument runs the bridge; one of --check, --version
// (-V), --help (-h) selects that command; anything else is a usage error.
CommandLine parseCommandLine(const std::vector<std::string_view>& args);

// "velmora 0.1.0 (commit 1a2b3c4d5e6f)"; without the commit when the build did not know it.
std::string versionText();

// Usage, the commands, and every setting of the settings table with its default and range.
std::string helpText();

// The short usage for a usage error.
std::string usageText();

} // namespace velmora
