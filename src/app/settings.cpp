#include "src/app/settings.h"

#include "platform/base/temp_file.h"
#include "platform/base/temp_folder.h"
#include "platform/base/text.h"
#include "platform/discord/discord_inspect.h"
#include "src/app/setting_values.h"

#include <fmt/core.h>

#include <charconv>
#include <tuple>

namespace velmora {
namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

// The value as set, trimmed; the definition's default when that leaves nothing.
std::string valueOf(const Getenv& getenv, const SettingDefinition& definition) {
    std::string value = text::TrimSpace(getenv(definition.Name.data()));
    if (value.empty())
        return std::string(definition.Default);
    return value;
}

Error invalid(std::string_view name, std::string_view value, std::string_view expected) {
    return Error::Fail(
        fmt::format("invalid {} {}: expected {}", name, text::Quote(value), expected));
}

std::optional<std::uint64_t> wholeNumber(std::string_view value) {
    std::uint64_t number = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size())
        return std::nullopt;
    return number;
}

Result<std::uint64_t> number(const Getenv& getenv, const SettingDefinition& definition) {
    std::string value = valueOf(getenv, definition);
    auto parsed = wholeNumber(value);
    if (!parsed || *parsed < definition.Min || *parsed > definition.Max) {
        return invalid(definition.Name, value,
                       fmt::format("a whole number from {}", rangeText(definition)));
    }
    return *parsed;
}

Result<bool> flag(const Getenv& getenv, const SettingDefinition& definition) {
    std::string value = valueOf(getenv, definition);
    if (auto parsed = parseFlagValue(value))
        return *parsed;
    return invalid(definition.Name, value, "true or false");
}

Result<std::string> serviceUrl(const Getenv& getenv, const SettingDefinition& definition) {
    std::string value = valueOf(getenv, definition);
    auto url = parseServiceUrl(value);
    if (!url)
        return invalid(definition.Name, value, url.error().Text());
    return url;
}

// Discord fetches the picture itself: the address goes out as it is, in every webhook post, so
// it must hold neither token (a Telegram file link holds the Telegram one).
Result<std::string> avatarUrl(const Getenv& getenv, const SettingDefinition& definition) {
    std::string value = valueOf(getenv, definition);
    if (value.empty())
        return value;
    auto url = parseLinkUrl(value);
    if (!url)
        return invalid(definition.Name, value, url.error().Text());
    for (const auto& [token, which, hint] : {std::tuple{&setting::TelegramToken, "Telegram",
                                                        "; name a picture that is not a "
                                                        "Telegram file link"},
                                             std::tuple{&setting::DiscordToken, "Discord", ""}}) {
        const std::string secret = getenv(token->Name.data());
        if (!text::TrimSpace(secret).empty() && value.find(secret) != std::string::npos) {
            return Error::Fail(fmt::format("invalid {}: it holds the {} bot token{}",
                                           definition.Name, which, hint));
        }
    }
    return url;
}

Result<std::optional<TelegramChatID>> chatID(const Getenv& getenv,
                                             const SettingDefinition& definition) {
    std::string value = valueOf(getenv, definition);
    if (value.empty())
        return std::optional<TelegramChatID>();
    auto chat = TelegramChatID::Parse(value);
    if (!chat) {
        return Error::Fail(fmt::format("invalid {} {}: not a chat ID; expected a whole number "
                                       "other than 0, such as -1001234567890",
                                       definition.Name, text::Quote(value)));
    }
    return chat;
}

// Channel IDs go into URL paths: anything but digits could name another resource.
Result<std::string> channelID(const Getenv& getenv, const SettingDefinition& definition) {
    std::string value = valueOf(getenv, definition);
    if (!value.empty() && !platform::IsDiscordID(value)) {
        return Error::Fail(fmt::format("invalid {} {}: not a Discord channel ID; expected its "
                                       "digits (right-click the channel, Copy Channel ID)",
                                       definition.Name, text::Quote(value)));
    }
    return value;
}

Result<std::string> reaction(const Getenv& getenv, const SettingDefinition& definition) {
    std::string value = valueOf(getenv, definition);
    if (Error error = checkTriggerValue(value))
        return invalid(definition.Name, value, error.Text());
    return value;
}

// A file can be made there, and the bridge's own folder there, if any, is one it may use.
Error tempDirectory(const Getenv& getenv) {
    std::string tmpdir = getenv(setting::TmpDir.Name.data());
    Error error = platform::CheckTempDirectory(tmpdir);
    if (!error)
        error = platform::TempFolder::Check(
            tmpdir, tempInstance(getenv(setting::TelegramToken.Name.data())));
    if (error) {
        return Error::Fail(fmt::format("{}{}: {}", setting::TmpDir.Name,
                                       tmpdir.empty() ? " (unset)" : "", error.Text()));
    }
    return {};
}

bool isHostChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
           c == '~' || c == '%';
}

// Host and optional port of an authority; the port must be a number from 1 to 65535.
Error checkAuthority(std::string_view authority, bool portRequired, std::string* host,
                     std::uint16_t* port) {
    std::string_view hostPart = authority;
    std::string_view portPart;
    bool hasPort = false;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos || close == 1)
            return Error::Fail("a bracketed IPv6 address");
        hostPart = authority.substr(1, close - 1);
        for (char c : hostPart) {
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
                return Error::Fail("a bracketed IPv6 address");
        }
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return Error::Fail("a port after the IPv6 address");
            portPart = rest.substr(1);
            hasPort = true;
        }
    } else {
        auto colon = authority.rfind(':');
        if (colon != std::string_view::npos) {
            hostPart = authority.substr(0, colon);
            portPart = authority.substr(colon + 1);
            hasPort = true;
        }
        if (hostPart.empty())
            return Error::Fail("a host");
        for (char c : hostPart) {
            if (!isHostChar(c))
                return Error::Fail("a host name or IP address");
        }
    }
    if (hasPort || portRequired) {
        auto parsed = wholeNumber(portPart);
        if (!parsed || *parsed < 1 || *parsed > 65535)
            return Error::Fail("a port from 1 to 65535");
        if (port)
            *port = static_cast<std::uint16_t>(*parsed);
    }
    if (host)
        *host = std::string(hostPart);
    return {};
}

Result<std::vector<std::int64_t>> chatList(const Getenv& getenv,
                                           const SettingDefinition& definition) {
    std::string value = valueOf(getenv, definition);
    std::vector<std::int64_t> chats;
    if (value.empty())
        return chats;
    std::string_view rest = value;
    for (;;) {
        auto comma = rest.find(',');
        auto chat = TelegramChatID::Parse(text::TrimSpace(rest.substr(0, comma)));
        if (!chat) {
            return invalid(definition.Name, value,
                           "comma-separated Telegram chat IDs such as -1001234567890");
        }
        chats.push_back(chat->Value());
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return chats;
}

Result<std::optional<ListenAddress>> listenAddress(const Getenv& getenv,
                                                   const SettingDefinition& definition) {
    std::string value = valueOf(getenv, definition);
    if (value.empty())
        return std::optional<ListenAddress>();
    auto address = parseListenAddress(value);
    if (!address)
        return invalid(definition.Name, value, address.error().Text());
    return std::optional<ListenAddress>(std::move(*address));
}

Error readBridgeSettings(const Getenv& getenv, BridgeSettings& bridge) {
    auto telegram = serviceUrl(getenv, setting::TelegramApiUrl);
    if (!telegram)
        return telegram.error();
    auto discord = serviceUrl(getenv, setting::DiscordApiUrl);
    if (!discord)
        return discord.error();
    auto stall = number(getenv, setting::HttpStallTimeout);
    if (!stall)
        return stall.error();
    auto mentions = flag(getenv, setting::DiscordAllowMentions);
    if (!mentions)
        return mentions.error();
    auto mentionsAsNames = flag(getenv, setting::DiscordMentionsAsNames);
    if (!mentionsAsNames)
        return mentionsAsNames.error();
    auto formatting = flag(getenv, setting::RelayFormatting);
    if (!formatting)
        return formatting.error();
    const bool withState = !text::TrimSpace(getenv(setting::StateFile.Name.data())).empty();
    auto retryLimit = number(getenv, withState ? setting::DeliveryRetryLimitWithState
                                               : setting::DeliveryRetryLimit);
    if (!retryLimit)
        return retryLimit.error();
    auto discordUpload = number(getenv, setting::DiscordUploadLimitMb);
    if (!discordUpload)
        return discordUpload.error();
    auto telegramUpload = number(getenv, setting::TelegramUploadLimitMb);
    if (!telegramUpload)
        return telegramUpload.error();
    auto allowedChats = chatList(getenv, setting::TelegramAllowedChats);
    if (!allowedChats)
        return allowedChats.error();
    auto stickers = flag(getenv, setting::RelayStickers);
    if (!stickers)
        return stickers.error();
    auto webhook = flag(getenv, setting::DiscordWebhook);
    if (!webhook)
        return webhook.error();
    auto avatar = avatarUrl(getenv, setting::DiscordWebhookAvatarUrl);
    if (!avatar)
        return avatar.error();
    auto edits = flag(getenv, setting::RelayEdits);
    if (!edits)
        return edits.error();
    auto replies = flag(getenv, setting::RelayReplies);
    if (!replies)
        return replies.error();

    bridge.TelegramApiUrl = std::move(*telegram);
    bridge.DiscordApiUrl = std::move(*discord);
    bridge.StallTimeout = std::chrono::seconds(*stall);
    bridge.AllowMentions = *mentions;
    bridge.DiscordMentionsAsNames = *mentionsAsNames;
    bridge.RelayFormatting = *formatting;
    bridge.DeliveryRetryLimit = std::chrono::seconds(*retryLimit);
    bridge.DiscordUploadLimitBytes = *discordUpload * kMiB;
    bridge.TelegramUploadLimitBytes = *telegramUpload * kMiB;
    bridge.TelegramAllowedChats = std::move(*allowedChats);
    bridge.RelayStickers = *stickers;
    bridge.DiscordWebhook = *webhook;
    bridge.DiscordWebhookAvatarUrl = std::move(*avatar);
    bridge.RelayEdits = *edits;
    bridge.RelayReplies = *replies;
    return {};
}

Error readDestinations(const Getenv& getenv, ServiceSettings& settings) {
    auto telegramChat = chatID(getenv, setting::TelegramChatID);
    if (!telegramChat)
        return telegramChat.error();
    auto channel = channelID(getenv, setting::DiscordChannelID);
    if (!channel)
        return channel.error();
    auto reactionChannel = channelID(getenv, setting::DiscordReactionChannelID);
    if (!reactionChannel)
        return reactionChannel.error();
    auto trigger = reaction(getenv, setting::TelegramDuplicateReaction);
    if (!trigger)
        return trigger.error();

    settings.TelegramChat = *telegramChat;
    settings.DiscordChannelID = std::move(*channel);
    settings.DiscordReactionChannelID = std::move(*reactionChannel);
    settings.TelegramDuplicateReaction = std::move(*trigger);
    return {};
}

// ROUTES or ROUTES_FILE, which replace the one pair and the chat filter; or that one pair.
Error readRoutes(const Getenv& getenv, ServiceSettings& settings) {
    const BridgeSettings& bridge = settings.Bridge;
    settings.RouteOptions = RouteDefaults{
        .ReactionChannelID = settings.DiscordReactionChannelID,
        .Trigger = settings.TelegramDuplicateReaction,
        .Webhook = bridge.DiscordWebhook,
        .Edits = bridge.RelayEdits,
        .Replies = bridge.RelayReplies,
        .Formatting = bridge.RelayFormatting,
    };
    const std::string routes = valueOf(getenv, setting::Routes);
    const std::string file = valueOf(getenv, setting::RoutesFile);
    if (routes.empty() && file.empty()) {
        settings.Routes = std::make_shared<const RouteTable>(
            onePairRoutes(settings.TelegramChat, settings.DiscordChannelID, settings.RouteOptions),
            bridge.TelegramAllowedChats);
        return {};
    }
    if (!routes.empty() && !file.empty()) {
        return Error::Fail(fmt::format("{} and {} are both set; set one of them",
                                       setting::Routes.Name, setting::RoutesFile.Name));
    }
    const SettingDefinition& used = routes.empty() ? setting::RoutesFile : setting::Routes;
    for (const SettingDefinition* replaced :
         {&setting::TelegramChatID, &setting::DiscordChannelID, &setting::TelegramAllowedChats}) {
        if (!valueOf(getenv, *replaced).empty()) {
            return Error::Fail(fmt::format(
                "{} and {} are both set: with routes, each route names its chat and its channel{}; "
                "unset {}",
                used.Name, replaced->Name,
                replaced == &setting::TelegramAllowedChats ? ", and only the routes' chats are "
                                                             "relayed"
                                                           : "",
                replaced->Name));
        }
    }
    auto parsed = routes.empty() ? readRoutesFile(file, settings.RouteOptions)
                                 : parseRoutes(routes, settings.RouteOptions);
    if (!parsed)
        return parsed.error();
    settings.Routes = std::make_shared<const RouteTable>(std::move(*parsed));
    settings.RoutesFile = file;
    return {};
}

} // namespace

namespace {

// What follows "http://" or "https://" in an address without spaces or control characters.
Result<std::string_view> afterScheme(std::string_view value) {
    for (unsigned char c : value) {
        if (c <= 0x20 || c == 0x7f)
            return Error::Fail("an address without spaces or control characters");
    }
    if (value.starts_with("http://"))
        return value.substr(7);
    if (value.starts_with("https://"))
        return value.substr(8);
    return Error::Fail("an http:// or https:// address");
}

// The host and port of an address, without a user name.
Error checkUrlAuthority(std::string_view authority) {
    if (authority.find('@') != std::string_view::npos)
        return Error::Fail("an address without a user name");
    if (Error error = checkAuthority(authority, false, nullptr, nullptr))
        return Error::Fail("an http:// or https:// address with " + error.Text());
    return {};
}

} // namespace

Result<std::string> parseServiceUrl(std::string_view value) {
    std::string url(value);
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    auto rest = afterScheme(url);
    if (!rest)
        return rest.error();
    if (rest->find_first_of("?#") != std::string_view::npos)
        return Error::Fail("an address without a query or fragment");
    if (Error error = checkUrlAuthority(rest->substr(0, rest->find('/'))))
        return error;
    return url;
}

Result<std::string> parseLinkUrl(std::string_view value) {
    auto rest = afterScheme(value);
    if (!rest)
        return rest.error();
    if (Error error = checkUrlAuthority(rest->substr(0, rest->find_first_of("/?#"))))
        return error;
    return std::string(value);
}

Result<ListenAddress> parseListenAddress(std::string_view value) {
    ListenAddress address;
    if (Error error = checkAuthority(value, true, &address.Host, &address.Port))
        return Error::Fail("host:port with " + error.Text());
    return address;
}

Result<ServiceSettings> readServiceSettings(const Getenv& getenv) {
    ServiceSettings settings;
    if (Error error = readBridgeSettings(getenv, settings.Bridge))
        return error;
    auto cacheLimit = number(getenv, setting::MessageCacheLimit);
    if (!cacheLimit)
        return cacheLimit.error();
    auto stopTimeout = number(getenv, setting::StopTimeout);
    if (!stopTimeout)
        return stopTimeout.error();
    auto metrics = listenAddress(getenv, setting::MetricsAddr);
    if (!metrics)
        return metrics.error();
    if (Error error = readDestinations(getenv, settings))
        return error;
    if (Error error = readRoutes(getenv, settings))
        return error;
    if (Error error = tempDirectory(getenv))
        return error;
    auto catchupLimit = number(getenv, setting::CatchupLimit);
    if (!catchupLimit)
        return catchupLimit.error();
    std::string stateFile = text::TrimSpace(getenv(setting::StateFile.Name.data()));

    settings.MessageCacheLimit = static_cast<std::size_t>(*cacheLimit);
    settings.StopTimeout = std::chrono::seconds(*stopTimeout);
    settings.MetricsAddr = std::move(*metrics);
    settings.StateFile = std::move(stateFile);
    settings.CatchupLimit = static_cast<std::size_t>(*catchupLimit);
    return settings;
}

Error checkToken(const SettingDefinition& definition, std::string_view token) {
    if (text::TrimSpace(token).empty())
        return Error::Fail(fmt::format("{} is white space only", definition.Name));
    for (unsigned char c : token) {
        if (c < 0x20 || c == 0x7f) {
            return Error::Fail(
                fmt::format("{} holds a line break or another control character", definition.Name));
        }
    }
    if (token.size() < definition.Min) {
        return Error::Fail(fmt::format("{} is too short to be a bot token (fewer than {} "
                                       "characters)",
                                       definition.Name, definition.Min));
    }
    return {};
}

std::string tempInstance(std::string_view telegramToken) {
    const auto colon = telegramToken.find(':');
    const std::string_view id = telegramToken.substr(0, colon);
    if (colon == std::string_view::npos || id.empty() ||
        id.find_first_not_of("0123456789") != std::string_view::npos)
        return "bot";
    return std::string(id);
}

} // namespace velmora
