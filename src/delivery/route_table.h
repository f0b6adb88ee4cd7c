#pragma once

#include "src/delivery/telegram_chat_id.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

// Which way a route carries messages.
enum class RouteDirection { Both, ToDiscord, ToTelegram };

// One Telegram chat joined to one Discord channel, with its options resolved: an option the
// route leaves unset has the global setting's value here, so nothing after the table asks the
// global settings again.
struct Route {
    // None: every chat the bot is in (filtered by AllowedChats), as with no routes configured.
    std::optional<TelegramChatID> Chat;
    // Digits. Empty only in the one pair without routes when DISCORD_CHANNEL_ID is unset: no
    // Telegram message is posted then, and every channel the bot sees goes to the chat.
    std::string ChannelID;
    RouteDirection Direction = RouteDirection::Both;
    std::string ReactionChannelID; // empty: no re-posts for this route
    std::string Trigger;           // as configured, trimmed
    bool Webhook = false;
    bool Edits = false;
    bool Replies = false;
    bool Formatting = false;
    bool operator==(const Route&) const = default;

    bool ToDiscord() const { return Direction != RouteDirection::ToTelegram; }
    bool ToTelegram() const { return Direction != RouteDirection::ToDiscord; }
};

// Where messages go: the routes, fixed once made (a reload makes a new table). Without ROUTES
// or ROUTES_FILE it holds today's one pair: every chat (or TELEGRAM_ALLOWED_CHATS) to
// DISCORD_CHANNEL_ID, and that channel to TELEGRAM_CHAT_ID.
class RouteTable {
public:
    RouteTable() = default;
    // allowedChats: only for a route without a chat; empty lets every chat in.
    explicit RouteTable(std::vector<Route> routes, std::vector<std::int64_t> allowedChats = {});

    const std::vector<Route>& Routes() const { return routes_; }
    // The routes a message of this chat goes to Discord by, in the table's order.
    std::vector<const Route*> ToDiscordFrom(std::int64_t chatID) const;
    // The routes a message of this channel goes to Telegram by, in the table's order.
    std::vector<const Route*> ToTelegramFrom(const std::string& channelID) const;
    // True when this channel receives from more than one chat: its heads then name the chat.
    bool SeveralChatsInto(const std::string& channelID) const;
    // Every channel listened to (a source towards Telegram), each once, in the table's order.
    std::vector<std::string> SourceChannels() const;

private:
    std::vector<Route> routes_;
    std::vector<std::int64_t> allowedChats_;
};

// The table in force: read by every message, replaced whole by a reload, so a message is routed
// by one table from start to end.
class CurrentRoutes {
public:
    explicit CurrentRoutes(std::shared_ptr<const RouteTable> table) : table_(std::move(table)) {}

    std::shared_ptr<const RouteTable> Get() const {
        const std::lock_guard lock(mutex_);
        return table_;
    }
    void Set(std::shared_ptr<const RouteTable> table) {
        const std::lock_guard lock(mutex_);
        table_ = std::move(table);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const RouteTable> table_;
};

} // namespace velmora
