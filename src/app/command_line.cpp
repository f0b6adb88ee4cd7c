#include "src/app/command_line.h"

#include "velmora_build_info.h"

#include <fmt/core.h>

namespace velmora {
namespace {

struct SettingHelp {
    std::string_view Name;
    std::string_view Default;
    std::string_view Effect;
};

// The same list, in the same order, as the configuration table of the README.
constexpr SettingHelp kSettings[] = {
    {"TELEGRAM_TOKEN", "(required)", "Telegram bot token from @BotFather"},
    {"DISCORD_TOKEN", "(required)", "Discord bot token"},
    {"TELEGRAM_CHAT_ID", "empty", "Telegram chat that receives Discord messages"},
    {"DISCORD_CHANNEL_ID", "empty",
     "Discord channel listened to; receives Telegram messages and reaction notices"},
    {"DISCORD_REACTION_CHANNEL_ID", "empty", "Discord channel that receives re-posts"},
    {"TELEGRAM_DUPLICATE_REACTION", "\u270D\uFE0F", "the reaction that triggers a re-post"},
    {"DISCORD_ALLOW_MENTIONS", "false", "true: relayed text may ping"},
    {"MESSAGE_CACHE_LIMIT", "10000", "Telegram messages kept for re-posting"},
    {"HTTP_STALL_TIMEOUT", "60", "seconds without a byte moving before a transfer is abandoned"},
    {"DELIVERY_RETRY_LIMIT", "300", "seconds a delivery may spend on repeats"},
    {"DISCORD_UPLOAD_LIMIT_MB", "10", "largest file (MiB) uploaded to Discord"},
    {"TELEGRAM_UPLOAD_LIMIT_MB", "50", "largest file (MiB) uploaded to Telegram"},
    {"TELEGRAM_ALLOWED_CHATS", "empty", "comma-separated Telegram chats relayed; empty: all"},
    {"STATE_FILE", "empty", "SQLite file kept across restarts; empty: all in memory"},
    {"CATCHUP_LIMIT", "500", "Discord messages read back after downtime, at most"},
    {"STOP_TIMEOUT", "20", "seconds a stop waits for relays in flight"},
    {"METRICS_ADDR", "empty", "host:port for GET /metrics and /healthz; empty: off"},
    {"TELEGRAM_API_URL", "https://api.telegram.org", "Bot API base address"},
    {"DISCORD_API_URL", "https://discord.com/api", "Discord API base address"},
    {"TMPDIR", "/tmp", "where media are held between download and upload"},
    {"https_proxy, http_proxy, all_proxy, no_proxy", "unset", "proxies"},
    {"SSL_CERT_FILE, SSL_CERT_DIR", "system store", "certificate authorities to trust"},
};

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
           "Settings (environment variables, default in brackets):\n";
    for (const auto& setting : kSettings) {
        out += fmt::format("  {} [{}]\n      {}\n", setting.Name, setting.Default, setting.Effect);
    }
    return out;
}

} // namespace velmora
