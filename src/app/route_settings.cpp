#include "src/app/route_settings.h"

#include "platform/base/text.h"
#include "platform/config/read_file.h"
#include "platform/config/toml_tables.h"
#include "platform/discord/discord_inspect.h"
#include "src/app/setting_values.h"

#include <fmt/core.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace velmora {
namespace {

constexpr std::string_view kForms = "CHAT<>CHANNEL, CHAT>CHANNEL or CHAT<CHANNEL";
constexpr std::string_view kOptionNames =
    "reactions, trigger, webhook, edits, replies or formatting";

Route withDefaults(const RouteDefaults& defaults) {
    Route route;
    route.ReactionChannelID = defaults.ReactionChannelID;
    route.Trigger = defaults.Trigger;
    route.Webhook = defaults.Webhook;
    route.Edits = defaults.Edits;
    route.Replies = defaults.Replies;
    route.Formatting = defaults.Formatting;
    return route;
}

std::string chatExpected(std::string_view given) {
    return fmt::format("the chat {} is not a Telegram chat ID; expected a whole number other than "
                       "0, such as -1001234567890",
                       given);
}

// Channel IDs go into URL paths: anything but digits could name another resource.
Error checkChannel(std::string_view channel) {
    if (platform::IsDiscordID(channel))
        return {};
    return Error::Fail(fmt::format("the channel {} is not a Discord channel ID; expected its "
                                   "digits (right-click the channel, Copy Channel ID)",
                                   text::Quote(channel)));
}

// Sets one option from its text; `seen` holds the options the route already set.
Error applyOption(Route& route, std::string_view key, std::string_view value,
                  std::vector<std::string>& seen) {
    bool* flag = key == "webhook"      ? &route.Webhook
                 : key == "edits"      ? &route.Edits
                 : key == "replies"    ? &route.Replies
                 : key == "formatting" ? &route.Formatting
                                       : nullptr;
    if (!flag && key != "reactions" && key != "trigger")
        return Error::Fail(
            fmt::format("unknown option {}; expected {}", text::Quote(key), kOptionNames));
    if (std::ranges::find(seen, key) != seen.end())
        return Error::Fail(fmt::format("the option {} is given twice", key));
    seen.emplace_back(key);
    if (flag) {
        auto parsed = parseFlagValue(value);
        if (!parsed)
            return Error::Fail(fmt::format("{} {}: expected on or off", key, text::Quote(value)));
        *flag = *parsed;
    } else if (key == "reactions") {
        if (!platform::IsDiscordID(value)) {
            return Error::Fail(fmt::format("reactions {}: not a Discord channel ID; expected its "
                                           "digits",
                                           text::Quote(value)));
        }
        route.ReactionChannelID = std::string(value);
    } else {
        if (Error error = checkTriggerValue(value))
            return Error::Fail(
                fmt::format("trigger {}: expected {}", text::Quote(value), error.Text()));
        route.Trigger = std::string(value);
    }
    return {};
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// The words of `text` between spaces and tabs.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> found;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && isBlank(text[at]))
            ++at;
        std::size_t end = at;
        while (end < text.size() && !isBlank(text[end]))
            ++end;
        if (end > at)
            found.push_back(text.substr(at, end - at));
        at = end;
    }
    return found;
}

Result<Route> parseRoute(std::string_view written, const RouteDefaults& defaults) {
    const auto at = written.find_first_of("<>");
    if (at == std::string_view::npos)
        return Error::Fail(fmt::format("no direction; expected {}", kForms));
    const auto end = std::min(written.find_first_not_of("<>", at), written.size());
    const std::string_view sign = written.substr(at, end - at);
    Route route = withDefaults(defaults);
    if (sign == "<>") {
        route.Direction = RouteDirection::Both;
    } else if (sign == ">") {
        route.Direction = RouteDirection::ToDiscord;
    } else if (sign == "<") {
        route.Direction = RouteDirection::ToTelegram;
    } else {
        return Error::Fail(fmt::format("unknown direction {}; expected <> (both ways), > (Telegram "
                                       "to Discord) or < (Discord to Telegram)",
                                       text::Quote(sign)));
    }
    const std::string chat = text::TrimSpace(written.substr(0, at));
    const std::vector<std::string_view> after = words(written.substr(end));
    if (chat.empty())
        return Error::Fail(fmt::format("no chat before {}; expected {}", sign, kForms));
    if (after.empty())
        return Error::Fail(fmt::format("no channel after {}; expected {}", sign, kForms));
    route.Chat = TelegramChatID::Parse(chat);
    if (!route.Chat)
        return Error::Fail(chatExpected(text::Quote(chat)));
    if (Error error = checkChannel(after.front()))
        return error;
    route.ChannelID = std::string(after.front());
    std::vector<std::string> seen;
    for (std::size_t i = 1; i < after.size(); ++i) {
        const auto equals = after[i].find('=');
        if (equals == std::string_view::npos || equals == 0) {
            return Error::Fail(fmt::format("{} is not an option; expected key=value with a key of "
                                           "{}",
                                           text::Quote(after[i]), kOptionNames));
        }
        if (Error error =
                applyOption(route, after[i].substr(0, equals), after[i].substr(equals + 1), seen))
            return error;
    }
    return route;
}

// The same chat and channel joined twice: the error names the later route by `name(index)`.
template <typename Name> Error checkPairsOnce(const std::vector<Route>& routes, Name name) {
    for (std::size_t later = 1; later < routes.size(); ++later) {
        for (std::size_t earlier = 0; earlier < later; ++earlier) {
            if (routes[earlier].Chat == routes[later].Chat &&
                routes[earlier].ChannelID == routes[later].ChannelID) {
                return Error::Fail(fmt::format(
                    "{}: the chat {} and the channel {} are joined already by route {}; one "
                    "route joins them, both ways if need be",
                    name(later), routes[later].Chat->Text(), routes[later].ChannelID, earlier + 1));
            }
        }
    }
    return {};
}

// A TOML value as the text an option takes: a string, or a boolean for a flag.
Result<std::string> optionText(const std::string& key, const platform::TomlValue& value) {
    if (const auto* string = std::get_if<std::string>(&value))
        return *string;
    const bool isFlag = key != "reactions" && key != "trigger";
    if (const auto* boolean = std::get_if<bool>(&value); boolean && isFlag)
        return std::string(*boolean ? "on" : "off");
    return Error::Fail(
        fmt::format("{}: expected {}", key, isFlag ? "true or false" : "a string, in quotes"));
}

Error applyTomlEntry(Route& route, const platform::TomlEntry& entry,
                     std::vector<std::string>& seen) {
    const std::string& key = entry.Key;
    if (key == "telegram_chat") {
        const auto* chat = std::get_if<std::int64_t>(&entry.Value);
        if (chat)
            route.Chat = TelegramChatID::Parse(std::to_string(*chat));
        if (!route.Chat) {
            const auto* given = std::get_if<std::string>(&entry.Value);
            return Error::Fail(chat ? chatExpected(std::to_string(*chat))
                               : given
                                   ? "telegram_chat: expected the chat ID as a number, without "
                                     "quotes, such as -1001234567890"
                                   : "telegram_chat: expected a whole number other than 0, such "
                                     "as -1001234567890");
        }
        return {};
    }
    if (key == "discord_channel") {
        const auto* channel = std::get_if<std::string>(&entry.Value);
        if (!channel) {
            return Error::Fail("discord_channel: expected the channel ID as a string of digits, "
                               "in quotes, such as \"222222222222222222\"");
        }
        if (Error error = checkChannel(*channel))
            return error;
        route.ChannelID = *channel;
        return {};
    }
    if (key == "direction") {
        const auto* direction = std::get_if<std::string>(&entry.Value);
        if (direction && *direction == "both") {
            route.Direction = RouteDirection::Both;
        } else if (direction && *direction == "to_discord") {
            route.Direction = RouteDirection::ToDiscord;
        } else if (direction && *direction == "to_telegram") {
            route.Direction = RouteDirection::ToTelegram;
        } else {
            return Error::Fail(fmt::format(
                "unknown direction{}; expected \"both\", \"to_discord\" or \"to_telegram\"",
                direction ? " " + text::Quote(*direction) : ""));
        }
        return {};
    }
    const bool known = key == "reactions" || key == "trigger" || key == "webhook" ||
                       key == "edits" || key == "replies" || key == "formatting";
    if (!known) {
        return Error::Fail(fmt::format("unknown key {}; expected telegram_chat, discord_channel, "
                                       "direction, {}",
                                       text::Quote(key), kOptionNames));
    }
    auto value = optionText(key, entry.Value);
    if (!value)
        return value.error();
    return applyOption(route, key, *value, seen);
}

} // namespace

std::string routePair(const Route& route) {
    const char* sign = route.Direction == RouteDirection::Both        ? "<>"
                       : route.Direction == RouteDirection::ToDiscord ? ">"
                                                                      : "<";
    return fmt::format("{}{}{}", route.Chat ? route.Chat->Text() : "*", sign, route.ChannelID);
}

std::vector<Route> onePairRoutes(const std::optional<TelegramChatID>& chat,
                                 const std::string& channelID, const RouteDefaults& defaults) {
    std::vector<Route> routes;
    Route fromEveryChat = withDefaults(defaults);
    fromEveryChat.ChannelID = channelID;
    fromEveryChat.Direction = RouteDirection::ToDiscord;
    routes.push_back(fromEveryChat);
    if (chat) {
        Route toChat = std::move(fromEveryChat);
        toChat.Chat = chat;
        toChat.Direction = RouteDirection::ToTelegram;
        routes.push_back(std::move(toChat));
    }
    return routes;
}

Result<std::vector<Route>> parseRoutes(std::string_view text, const RouteDefaults& defaults) {
    std::vector<Route> routes;
    std::vector<std::string> written;
    std::size_t at = 0;
    while (at <= text.size()) {
        const auto end = std::min(text.find_first_of(";\n", at), text.size());
        std::string one = text::TrimSpace(text.substr(at, end - at));
        at = end + 1;
        if (one.empty())
            continue;
        auto route = parseRoute(one, defaults);
        if (!route) {
            return Error::Fail(fmt::format("ROUTES route {} {}: {}", routes.size() + 1,
                                           text::Quote(one), route.error().Text()));
        }
        routes.push_back(std::move(*route));
        written.push_back(std::move(one));
    }
    if (routes.empty())
        return Error::Fail(fmt::format("ROUTES holds no route; expected {}", kForms));
    if (Error error = checkPairsOnce(routes, [&](std::size_t index) {
            return fmt::format("ROUTES route {} {}", index + 1, text::Quote(written[index]));
        }))
        return error;
    return routes;
}

Result<std::vector<Route>> parseRoutesToml(std::string_view text, const RouteDefaults& defaults,
                                           std::string_view name) {
    auto tables = platform::ParseTomlTables(text, "route");
    if (!tables)
        return Error::Fail(fmt::format("{}: {}", name, tables.error().Text()));
    if (tables->empty())
        return Error::Fail(fmt::format("{}: holds no [[route]] table", name));
    std::vector<Route> routes;
    for (const platform::TomlTable& table : *tables) {
        const std::size_t number = routes.size() + 1;
        Route route = withDefaults(defaults);
        std::vector<std::string> seen;
        for (const platform::TomlEntry& entry : table.Entries) {
            if (Error error = applyTomlEntry(route, entry, seen)) {
                return Error::Fail(fmt::format("{}: route {} (line {}): {}", name, number,
                                               entry.Line, error.Text()));
            }
        }
        for (const auto& [missing, key] : {std::pair{!route.Chat, "telegram_chat"},
                                           {route.ChannelID.empty(), "discord_channel"}}) {
            if (missing) {
                return Error::Fail(
                    fmt::format("{}: route {} (line {}): no {}", name, number, table.Line, key));
            }
        }
        routes.push_back(std::move(route));
    }
    if (Error error = checkPairsOnce(routes, [&](std::size_t index) {
            return fmt::format("{}: route {} (line {})", name, index + 1, (*tables)[index].Line);
        }))
        return error;
    return routes;
}

Result<std::vector<Route>> readRoutesFile(const std::string& path, const RouteDefaults& defaults) {
    const std::string name = "ROUTES_FILE " + path;
    auto text = platform::ReadWholeFile(path);
    if (!text)
        return Error::Fail(fmt::format("{}: cannot read it ({})", name, text.error().Text()));
    return parseRoutesToml(*text, defaults, name);
}

} // namespace velmora
