#include "src/app/command_line.h"

#include "src/app/settings_table.h"

#include "velmora_build_info.h"

#include <fmt/core.h>

namespace velmora {
namespace {

constexpr std::string_view kUsage = "usage: velmora [--check | --version | --help]\n";

} // namespace

CommandLine parseCommandLine(const std::vector<std::string_view>& args) {
    if (args.empty())
        return {};
    if (args.size() > 1)
        return {Command::Usage, "one option at most"};
    std::string_view arg = args[0];
    if (arg == "--check")
        return {Command::Check, {}};
    if (arg == "--version" || arg == "-V")
        return {Command::Version, {}};
    if (arg == "--help" || arg == "-h")
        return {Command::Help, {}};
    if (arg.starts_with('-'))
        return {Command::Usage, fmt::format("unknown option '{}'", arg)};
    return {Command::Usage, fmt::format("unexpected argument '{}'", arg)};
}

std::string versionText() {
    std::string_view commit = VELMORA_GIT_COMMIT;
    if (commit.empty())
        return fmt::format("velmora {}\n", VELMORA_VERSION);
    return fmt::format("velmora {} (commit {})\n", VELMORA_VERSION, commit);
}

std::string usageText() {
    return std::string(kUsage) + "Try 'velmora --help' for more.\n";
}

std::string helpText() {
    std::string out(kUsage);
    out += "\nRelays messages between a Telegram bot and a Discord bot. Configured by environment\n"
           "variables; logs to standard error; runs until SIGTERM or SIGINT.\n\n"
           "  (no option)  run the bridge\n"
           "  --check      contact both services, check tokens, chat, channels and permissions;\n"
           "               exit 0 when everything needed works, 1 otherwise\n"
           "  --version    print the version and exit\n"
           "  --help       print this help and exit\n\n"
           "Settings (environment variables, default in brackets, range in parentheses):\n";
    for (const SettingDefinition* setting : kSettings) {
        std::string range = rangeText(*setting);
        out += fmt::format("  {} [{}]\n      {}{}\n", setting->Name, shownDefault(*setting),
                           setting->Help, range.empty() ? "" : " (" + range + ")");
    }
    return out;
}

} // namespace velmora
