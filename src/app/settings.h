#pragma once

#include "platform/base/result.h"
#include "src/app/route_settings.h"
#include "src/app/settings_table.h"
#include "src/bridge/bridge.h"
#include "src/delivery/route_table.h"
#include "src/delivery/telegram_chat_id.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

using Getenv = std::function<std::string(const char*)>;

// Where the metrics endpoint listens: a host name or IP literal (IPv6 without brackets) and a
// port.
struct ListenAddress {
    std::string Host;
    std::uint16_t Port = 0;
};

// Every setting of the bridge's own but the tokens. Filled by readServiceSettings, whose
// defaults and checks are the settings table's (settings_table.h) alone: the parts below take
// their values from here, and the platform's initial values are compared with the table by a
// unit test.
struct ServiceSettings {
    BridgeSettings Bridge;
    std::size_t MessageCacheLimit = 0;
    std::chrono::seconds StopTimeout{0};
    std::optional<ListenAddress> MetricsAddr;
    std::string StateFile;        // empty: nothing is kept across a restart
    std::size_t CatchupLimit = 0; // Discord messages read back after downtime, at most
    // Where messages go: the chat, parsed once here (none when unset); the channel IDs, digits,
    // trimmed, empty when unset.
    std::optional<TelegramChatID> TelegramChat;
    std::string DiscordChannelID;
    std::string DiscordReactionChannelID;
    // The trigger reaction as configured (trimmed), the default when unset or blank.
    std::string TelegramDuplicateReaction;
    // Where messages go, each route's options resolved: ROUTES, ROUTES_FILE, or the one pair
    // above when neither is set.
    std::shared_ptr<const RouteTable> Routes;
    std::string RoutesFile;     // ROUTES_FILE, read again on SIGHUP; empty when unset
    RouteDefaults RouteOptions; // what a route's unset options take, for a reloaded file too
};

// Why a token that is set cannot be used: white space only (it would redact every space of
// the log) or holding a control character such as a line break (it would break the requests
// that carry it). The error names the variable, never the value; empty when it can be used.
Error checkToken(const SettingDefinition& definition, std::string_view token);

// The instance the bridge's temporary folder is named for: the Telegram bot, whose ID starts its
// token ("123456:ABC..."), as one bot is polled by one bridge; "bot" for a token without one.
std::string tempInstance(std::string_view telegramToken);

// Reads and checks every optional setting of the bridge's own (values trimmed; a trailing slash
// of a URL ignored), and that a temporary file can be created where TMPDIR says. The error
// names the variable and what it expects.
Result<ServiceSettings> readServiceSettings(const Getenv& getenv);

// "host:port", "[v6]:port"; the port 1 to 65535.
Result<ListenAddress> parseListenAddress(std::string_view value);

// An http:// or https:// base address with a host, an optional port and path, and no white
// space, control characters, query or fragment. Returns it without trailing slashes.
Result<std::string> parseServiceUrl(std::string_view value);

// An http:// or https:// address with a host and an optional port, path, query and fragment, and
// no white space, control characters or user name; returned as it is.
Result<std::string> parseLinkUrl(std::string_view value);

} // namespace velmora
