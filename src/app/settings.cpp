#include "src/app/settings.h"

#include "platform/base/text.h"

#include <fmt/core.h>

#include <charconv>

namespace velmora {
namespace {

std::string trimmed(const Getenv& getenv, const char* name) {
    return text::TrimSpace(getenv(name));
}

Result<std::string> serviceUrl(const Getenv& getenv, const char* name, std::string fallback) {
    std::string value = trimmed(getenv, name);
    if (value.empty())
        value = std::move(fallback);
    while (!value.empty() && value.back() == '/')
        value.pop_back();
    if (!value.starts_with("http://") && !value.starts_with("https://")) {
        return Error::Fail(fmt::format("invalid {} {}: expected an http:// or https:// address",
                                       name, text::Quote(value)));
    }
    return value;
}

Result<std::uint64_t> positiveNumber(const Getenv& getenv, const char* name,
                                     std::uint64_t fallback) {
    std::string value = trimmed(getenv, name);
    if (value.empty())
        return fallback;
    std::uint64_t number = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc() || end != value.data() + value.size() || number == 0) {
        return Error::Fail(fmt::format("invalid {} {}: expected a positive whole number", name,
                                       text::Quote(value)));
    }
    return number;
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
    return Error::Fail(
        fmt::format("invalid {} {}: expected true or false", name, text::Quote(value)));
}

} // namespace

Result<ServiceSettings> readServiceSettings(const Getenv& getenv) {
    ServiceSettings settings;
    auto telegram = serviceUrl(getenv, "TELEGRAM_API_URL", "https://api.telegram.org");
    if (!telegram)
        return telegram.error();
    auto discord = serviceUrl(getenv, "DISCORD_API_URL", "https://discord.com/api");
    if (!discord)
        return discord.error();
    auto stall = positiveNumber(getenv, "HTTP_STALL_TIMEOUT", 60);
    if (!stall)
        return stall.error();
    auto cacheLimit = positiveNumber(getenv, "MESSAGE_CACHE_LIMIT", 10000);
    if (!cacheLimit)
        return cacheLimit.error();
    auto mentions = flag(getenv, "DISCORD_ALLOW_MENTIONS");
    if (!mentions)
        return mentions.error();

    settings.Bridge.TelegramApiUrl = std::move(*telegram);
    settings.Bridge.DiscordApiUrl = std::move(*discord);
    settings.Bridge.StallTimeout = std::chrono::seconds(*stall);
    settings.Bridge.AllowMentions = *mentions;
    settings.MessageCacheLimit = static_cast<std::size_t>(*cacheLimit);
    return settings;
}

} // namespace velmora
