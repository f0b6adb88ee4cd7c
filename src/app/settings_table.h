#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

// How a setting is read and checked.
enum class SettingKind {
    Token,     // required, taken exactly as set
    ChatID,    // a Telegram chat ID other than 0, or empty
    ChannelID, // a Discord channel ID (digits), or empty
    Reaction,  // an emoji, or custom_emoji:<id>
    Flag,      // true or false
    Number,    // a whole number from Min to Max
    ChatList,  // comma-separated Telegram chat IDs
    Address,   // host:port
    Url,       // an http:// or https:// base address
    Link,      // an http:// or https:// address (a query allowed), or empty
    Path,      // a file path, or empty
    Routes,    // routes: CHAT<>CHANNEL, CHAT>CHANNEL or CHAT<CHANNEL with options, or empty
    Platform,  // read by the system's libraries, not by the bridge
};

// One setting: the environment variable, the value taken when it is unset or empty (as text,
// read by the same rule as a value that is set; "" for none), the range of a Number (for a
// Token, Min is its least length), and the
// line --help shows. The README's configuration table lists the same settings in the same
// order (a unit test compares them).
struct SettingDefinition {
    std::string_view Name;
    SettingKind Kind;
    std::string_view Default;
    std::uint64_t Min = 0;
    std::uint64_t Max = 0;
    std::string_view Help;
};

// Neither service issues a token this short; redacting a shorter one would garble every line.
inline constexpr std::uint64_t kMinTokenLength = 16;

namespace setting {

inline constexpr SettingDefinition TelegramToken{
    .Name = "TELEGRAM_TOKEN",
    .Kind = SettingKind::Token,
    .Default = "",
    .Min = kMinTokenLength,
    .Help = "Telegram bot token from @BotFather",
};
inline constexpr SettingDefinition DiscordToken{
    .Name = "DISCORD_TOKEN",
    .Kind = SettingKind::Token,
    .Default = "",
    .Min = kMinTokenLength,
    .Help = "Discord bot token",
};
inline constexpr SettingDefinition TelegramChatID{
    .Name = "TELEGRAM_CHAT_ID",
    .Kind = SettingKind::ChatID,
    .Default = "",
    .Help = "Telegram chat that receives Discord messages",
};
inline constexpr SettingDefinition DiscordChannelID{
    .Name = "DISCORD_CHANNEL_ID",
    .Kind = SettingKind::ChannelID,
    .Default = "",
    .Help = "Discord channel listened to; receives Telegram messages and reaction notices",
};
inline constexpr SettingDefinition DiscordReactionChannelID{
    .Name = "DISCORD_REACTION_CHANNEL_ID",
    .Kind = SettingKind::ChannelID,
    .Default = "",
    .Help = "Discord channel that receives re-posts",
};
inline constexpr SettingDefinition TelegramDuplicateReaction{
    .Name = "TELEGRAM_DUPLICATE_REACTION",
    .Kind = SettingKind::Reaction,
    .Default = "\u270D\uFE0F",
    .Help = "the reaction that triggers a re-post: an emoji, or custom_emoji:<id>",
};
inline constexpr SettingDefinition Routes{
    .Name = "ROUTES",
    .Kind = SettingKind::Routes,
    .Default = "",
    .Help = "chats joined to channels, CHAT<>CHANNEL (both ways), CHAT>CHANNEL or CHAT<CHANNEL, "
            "separated by ; or line breaks; empty: the one pair above",
};
inline constexpr SettingDefinition RoutesFile{
    .Name = "ROUTES_FILE",
    .Kind = SettingKind::Path,
    .Default = "",
    .Help = "TOML file of [[route]] tables instead of ROUTES, read again on SIGHUP",
};
inline constexpr SettingDefinition DiscordAllowMentions{
    .Name = "DISCORD_ALLOW_MENTIONS",
    .Kind = SettingKind::Flag,
    .Default = "false",
    .Help = "true: relayed text may ping",
};
inline constexpr SettingDefinition RelayEdits{
    .Name = "RELAY_EDITS",
    .Kind = SettingKind::Flag,
    .Default = "false",
    .Help = "true: edits and Discord deletions of relayed messages follow on the other side",
};
inline constexpr SettingDefinition RelayReplies{
    .Name = "RELAY_REPLIES",
    .Kind = SettingKind::Flag,
    .Default = "false",
    .Help = "true: replies stay replies on the other side, else quote what they answer",
};
inline constexpr SettingDefinition RelayFormatting{
    .Name = "RELAY_FORMATTING",
    .Kind = SettingKind::Flag,
    .Default = "false",
    .Help = "true: bold, italic, code, links... carried between Telegram entities and Discord "
            "markdown",
};
inline constexpr SettingDefinition MessageCacheLimit{
    .Name = "MESSAGE_CACHE_LIMIT",
    .Kind = SettingKind::Number,
    .Default = "10000",
    .Min = 1,
    .Max = 10'000'000,
    .Help = "Telegram messages kept for re-posting",
};
inline constexpr SettingDefinition HttpStallTimeout{
    .Name = "HTTP_STALL_TIMEOUT",
    .Kind = SettingKind::Number,
    .Default = "60",
    .Min = 1,
    .Max = 86400,
    .Help = "seconds without a byte moving before a transfer is abandoned",
};
inline constexpr SettingDefinition DeliveryRetryLimit{
    .Name = "DELIVERY_RETRY_LIMIT",
    .Kind = SettingKind::Number,
    .Default = "300",
    .Min = 0,
    .Max = 86400,
    .Help = "seconds a delivery may spend on repeats",
};
// Discord takes up to 500 MiB on boosted servers; a local Bot API server up to 2000 MB.
inline constexpr SettingDefinition DiscordUploadLimitMb{
    .Name = "DISCORD_UPLOAD_LIMIT_MB",
    .Kind = SettingKind::Number,
    .Default = "10",
    .Min = 1,
    .Max = 500,
    .Help = "largest file (MiB) uploaded to Discord",
};
inline constexpr SettingDefinition TelegramUploadLimitMb{
    .Name = "TELEGRAM_UPLOAD_LIMIT_MB",
    .Kind = SettingKind::Number,
    .Default = "50",
    .Min = 1,
    .Max = 2000,
    .Help = "largest file (MiB) uploaded to Telegram",
};
inline constexpr SettingDefinition TelegramAllowedChats{
    .Name = "TELEGRAM_ALLOWED_CHATS",
    .Kind = SettingKind::ChatList,
    .Default = "",
    .Help = "comma-separated Telegram chats relayed; empty: all",
};
inline constexpr SettingDefinition StateFile{
    .Name = "STATE_FILE",
    .Kind = SettingKind::Path,
    .Default = "",
    .Help = "SQLite file kept across restarts; empty: all in memory",
};
inline constexpr SettingDefinition CatchupLimit{
    .Name = "CATCHUP_LIMIT",
    .Kind = SettingKind::Number,
    .Default = "500",
    .Min = 0,
    .Max = 100'000,
    .Help = "Discord messages read back after downtime, at most",
};
inline constexpr SettingDefinition DiscordMentionsAsNames{
    .Name = "DISCORD_MENTIONS_AS_NAMES",
    .Kind = SettingKind::Flag,
    .Default = "false",
    .Help = "true: Discord mentions, custom emoji and timestamps reach Telegram as names",
};
inline constexpr SettingDefinition RelayStickers{
    .Name = "RELAY_STICKERS",
    .Kind = SettingKind::Flag,
    .Default = "false",
    .Help = "true: Telegram stickers and video notes go to Discord as files",
};
inline constexpr SettingDefinition DiscordWebhook{
    .Name = "DISCORD_WEBHOOK",
    .Kind = SettingKind::Flag,
    .Default = "false",
    .Help = "true: Telegram messages are posted through a webhook, under the sender's name",
};
inline constexpr SettingDefinition DiscordWebhookAvatarUrl{
    .Name = "DISCORD_WEBHOOK_AVATAR_URL",
    .Kind = SettingKind::Link,
    .Default = "",
    .Help = "picture shown beside every webhook post; empty: the webhook's own",
};
// With a state file the relays wait on disk, so the repeats may go on for a week.
inline constexpr SettingDefinition DeliveryRetryLimitWithState = [] {
    SettingDefinition definition = DeliveryRetryLimit;
    definition.Max = std::uint64_t{7} * 86'400;
    return definition;
}();
inline constexpr SettingDefinition StopTimeout{
    .Name = "STOP_TIMEOUT",
    .Kind = SettingKind::Number,
    .Default = "20",
    .Min = 1,
    .Max = 3600,
    .Help = "seconds a stop waits for relays in flight",
};
inline constexpr SettingDefinition MetricsAddr{
    .Name = "METRICS_ADDR",
    .Kind = SettingKind::Address,
    .Default = "",
    .Help = "host:port for GET /metrics, /healthz and the status page; empty: off",
};
inline constexpr SettingDefinition TelegramApiUrl{
    .Name = "TELEGRAM_API_URL",
    .Kind = SettingKind::Url,
    .Default = "https://api.telegram.org",
    .Help = "Bot API base address",
};
inline constexpr SettingDefinition DiscordApiUrl{
    .Name = "DISCORD_API_URL",
    .Kind = SettingKind::Url,
    .Default = "https://discord.com/api",
    .Help = "Discord API base address",
};
// The platform's own: the bridge reads none of them itself, but checks at start-up that a
// temporary file can be created where TMPDIR says.
inline constexpr SettingDefinition TmpDir{
    .Name = "TMPDIR",
    .Kind = SettingKind::Platform,
    .Default = "/tmp",
    .Help = "where media are held between download and upload",
};
inline constexpr SettingDefinition Proxies{
    .Name = "https_proxy, http_proxy, all_proxy, no_proxy",
    .Kind = SettingKind::Platform,
    .Default = "unset",
    .Help = "proxies",
};
inline constexpr SettingDefinition CertificateAuthorities{
    .Name = "SSL_CERT_FILE, SSL_CERT_DIR",
    .Kind = SettingKind::Platform,
    .Default = "system store",
    .Help = "certificate authorities to trust",
};

} // namespace setting

// Every setting, in the order of the README's table and of --help.
inline constexpr std::array<const SettingDefinition*, 31> kSettings = {
    &setting::TelegramToken,
    &setting::DiscordToken,
    &setting::TelegramChatID,
    &setting::DiscordChannelID,
    &setting::DiscordReactionChannelID,
    &setting::TelegramDuplicateReaction,
    &setting::Routes,
    &setting::RoutesFile,
    &setting::DiscordAllowMentions,
    &setting::RelayEdits,
    &setting::RelayReplies,
    &setting::RelayFormatting,
    &setting::MessageCacheLimit,
    &setting::HttpStallTimeout,
    &setting::DeliveryRetryLimit,
    &setting::DiscordUploadLimitMb,
    &setting::TelegramUploadLimitMb,
    &setting::TelegramAllowedChats,
    &setting::StateFile,
    &setting::CatchupLimit,
    &setting::DiscordMentionsAsNames,
    &setting::RelayStickers,
    &setting::DiscordWebhook,
    &setting::DiscordWebhookAvatarUrl,
    &setting::StopTimeout,
    &setting::MetricsAddr,
    &setting::TelegramApiUrl,
    &setting::DiscordApiUrl,
    &setting::TmpDir,
    &setting::Proxies,
    &setting::CertificateAuthorities,
};

// A Number's default as a number: the one value every part takes when the setting is unset.
constexpr std::uint64_t defaultNumber(const SettingDefinition& definition) {
    std::uint64_t value = 0;
    for (char c : definition.Default)
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
}

// Every Number's default is digits alone and within its own range.
static_assert(std::all_of(kSettings.begin(), kSettings.end(), [](const SettingDefinition* d) {
    if (d->Kind != SettingKind::Number)
        return true;
    if (d->Default.empty() || !std::all_of(d->Default.begin(), d->Default.end(),
                                           [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    return defaultNumber(*d) >= d->Min && defaultNumber(*d) <= d->Max;
}));

// The default as --help and the README show it: "(required)" for a token, "empty" for none.
std::string_view shownDefault(const SettingDefinition& definition);

// "1 to 86400" for a Number, empty for any other kind.
std::string rangeText(const SettingDefinition& definition);

} // namespace velmora
