#include "src/app/settings.h"

#include "platform/base/text.h"

#include <fmt/core.h>

#include <charconv>

namespace velmora {
namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

struct Range {
    std::uint64_t Min;
    std::uint64_t Max;
};

std::string trimmed(const Getenv& getenv, const char* name) {
    return text::TrimSpace(getenv(name));
}

Error invalid(const char* name, std::string_view value, std::string_view expected) {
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

Result<std::uint64_t> number(const Getenv& getenv, const char* name, std::uint64_t fallback,
                             Range range) {
    std::string value = trimmed(getenv, name);
    if (value.empty())
        return fallback;
    auto parsed = wholeNumber(value);
    if (!parsed || *parsed < range.Min || *parsed > range.Max) {
        return invalid(name, value,
                       fmt::format("a whole number from {} to {}", range.Min, range.Max));
    }
    return *parsed;
}

Result<bool> flag(const Getenv& getenv, const char* name) {
    std::string value = trimmed(getenv, name);
    for (auto& c : value)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (value.empty() || value == "0" || value == "false" || value == "no" || value == "off") {
        return false;
    }
    if (value == "1" || value == "true" || value == "yes" || value == "on")
        return true;
    return invalid(name, value, "true or false");
}

Result<std::string> serviceUrl(const Getenv& getenv, const char* name, std::string fallback) {
    std::string value = trimmed(getenv, name);
    if (value.empty())
        value = std::move(fallback);
    auto url = parseServiceUrl(value);
    if (!url)
        return invalid(name, value, url.error().Text());
    return url;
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

Result<std::vector<std::int64_t>> chatList(const Getenv& getenv, const char* name) {
    std::string value = trimmed(getenv, name);
    std::vector<std::int64_t> chats;
    if (value.empty())
        return chats;
    std::string_view rest = value;
    for (;;) {
        auto comma = rest.find(',');
        std::string item = text::TrimSpace(std::string(rest.substr(0, comma)));
        std::string_view digits = item;
        if (digits.starts_with('+'))
            digits.remove_prefix(1);
        std::int64_t chat = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), chat);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
            chat == 0) {
            return invalid(name, value, "comma-separated Telegram chat IDs such as -1001234567890");
        }
        chats.push_back(chat);
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return chats;
}

} // namespace

Result<std::string> parseServiceUrl(std::string_view value) {
    for (unsigned char c : value) {
        if (c <= 0x20 || c == 0x7f)
            return Error::Fail("an address without spaces or control characters");
    }
    std::string url(value);
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    std::string_view rest = url;
    if (rest.starts_with("http://"))
        rest.remove_prefix(7);
    else if (rest.starts_with("https://"))
        rest.remove_prefix(8);
    else
        return Error::Fail("an http:// or https:// address");
    if (rest.find_first_of("?#") != std::string_view::npos)
        return Error::Fail("an address without a query or fragment");
    std::string_view authority = rest.substr(0, rest.find('/'));
    if (authority.find('@') != std::string_view::npos)
        return Error::Fail("an address without a user name");
    if (Error error = checkAuthority(authority, false, nullptr, nullptr))
        return Error::Fail("an http:// or https:// address with " + error.Text());
    return url;
}

Result<ListenAddress> parseListenAddress(std::string_view value) {
    ListenAddress address;
    if (Error error = checkAuthority(value, true, &address.Host, &address.Port))
        return Error::Fail("host:port with " + error.Text());
    return address;
}

Result<ServiceSettings> readServiceSettings(const Getenv& getenv) {
    ServiceSettings settings;
    BridgeSettings& bridge = settings.Bridge;

    auto telegram = serviceUrl(getenv, "TELEGRAM_API_URL", "https://api.telegram.org");
    if (!telegram)
        return telegram.error();
    auto discord = serviceUrl(getenv, "DISCORD_API_URL", "https://discord.com/api");
    if (!discord)
        return discord.error();
    auto stall = number(getenv, "HTTP_STALL_TIMEOUT", 60, {1, 86400});
    if (!stall)
        return stall.error();
    auto cacheLimit = number(getenv, "MESSAGE_CACHE_LIMIT", 10000, {1, 10'000'000});
    if (!cacheLimit)
        return cacheLimit.error();
    auto mentions = flag(getenv, "DISCORD_ALLOW_MENTIONS");
    if (!mentions)
        return mentions.error();
    std::string stateFile = trimmed(getenv, "STATE_FILE");
    auto retryLimit = number(getenv, "DELIVERY_RETRY_LIMIT", 300,
                             {0, stateFile.empty() ? kRetryLimitInMemory : kRetryLimitWithState});
    if (!retryLimit)
        return retryLimit.error();
    // Discord takes up to 500 MiB on boosted servers; a local Bot API server up to 2000 MB.
    auto discordUpload = number(getenv, "DISCORD_UPLOAD_LIMIT_MB", 10, {1, 500});
    if (!discordUpload)
        return discordUpload.error();
    auto telegramUpload = number(getenv, "TELEGRAM_UPLOAD_LIMIT_MB", 50, {1, 2000});
    if (!telegramUpload)
        return telegramUpload.error();
    auto stopTimeout = number(getenv, "STOP_TIMEOUT", 20, {1, 3600});
    if (!stopTimeout)
        return stopTimeout.error();
    auto catchupLimit = number(getenv, "CATCHUP_LIMIT", 500, {0, 100'000});
    if (!catchupLimit)
        return catchupLimit.error();
    auto allowedChats = chatList(getenv, "TELEGRAM_ALLOWED_CHATS");
    if (!allowedChats)
        return allowedChats.error();
    if (std::string metrics = trimmed(getenv, "METRICS_ADDR"); !metrics.empty()) {
        auto address = parseListenAddress(metrics);
        if (!address)
            return invalid("METRICS_ADDR", metrics, address.error().Text());
        settings.MetricsAddr = std::move(*address);
    }

    bridge.TelegramApiUrl = std::move(*telegram);
    bridge.DiscordApiUrl = std::move(*discord);
    bridge.StallTimeout = std::chrono::seconds(*stall);
    bridge.AllowMentions = *mentions;
    bridge.DeliveryRetryLimit = std::chrono::seconds(*retryLimit);
    bridge.DiscordUploadLimitBytes = *discordUpload * kMiB;
    bridge.TelegramUploadLimitBytes = *telegramUpload * kMiB;
    bridge.TelegramAllowedChats = std::move(*allowedChats);
    settings.MessageCacheLimit = static_cast<std::size_t>(*cacheLimit);
    settings.StopTimeout = std::chrono::seconds(*stopTimeout);
    settings.StateFile = std::move(stateFile);
    settings.CatchupLimit = static_cast<std::size_t>(*catchupLimit);
    return settings;
}

} // namespace velmora
