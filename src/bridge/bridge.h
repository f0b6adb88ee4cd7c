#pragma once

#include "platform/discord/gateway/discord_gateway.h"
#include "platform/discord/discord_rest.h"
#include "platform/http/http_client.h"
#include "platform/media/media_types.h"
#include "platform/base/result.h"
#include "platform/telegram/telegram_client.h"
#include "platform/telegram/telegram_types.h"
#include "src/bridge/downloaded_file.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {

struct BridgeSettings {
    std::string TelegramApiUrl = "https://api.telegram.org";
    std::string DiscordApiUrl = "https://discord.com/api";
    std::chrono::seconds StallTimeout{60};
    bool AllowMentions = false;
    // Longest total wait for Telegram's flood control before a send is given up.
    std::chrono::seconds TelegramFloodWaitLimit{300};
};

// forward(text, sender, media, messageID, chatID) for Telegram messages.
using TelegramForward =
    std::function<void(const std::string&, const std::string&, const std::vector<std::string>&,
                       std::int64_t, std::int64_t)>;
// onReactionAdded(chatID, messageID, reaction).
using ReactionHandler = std::function<void(std::int64_t, std::int64_t, const std::string&)>;
// forward(text, sender, media) for Discord messages.
using DiscordForward =
    std::function<void(const std::string&, const std::string&, const std::vector<std::string>&)>;

// Holds the two service clients; created once, shared by every task, never modified after
// construction (the listeners it starts are its own). All operations are safe to call from
// several threads.
class Bridge {
public:
    Bridge(std::shared_ptr<platform::HttpClient> http,
           std::shared_ptr<platform::TelegramClient> telegram,
           std::shared_ptr<platform::DiscordRest> discord, std::string discordAuthorization,
           BridgeSettings settings);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    const std::shared_ptr<platform::TelegramClient> Telegram;
    const std::shared_ptr<platform::DiscordRest> Discord;

    // sendMessage; chat_id left out for 0, text left out when empty.
    Error SendToTelegram(std::int64_t chatID, const std::string& text);
    // One create-message request; content left out when empty.
    Error SendToDiscord(const std::string& channelID, const std::string& text);

    // Fetches every URL into a temporary file, all or nothing.
    Result<std::vector<DownloadedFile>> DownloadFiles(const std::vector<std::string>& urls);
    // Removes the temporary files; failures are ignored.
    void CleanupFiles(const std::vector<DownloadedFile>& files);

    // One Telegram message per file, the caption on the first; stops at the first failure.
    // sentCount, when given, receives how many files were posted.
    Error SendFilesToTelegram(std::int64_t chatID, const std::vector<DownloadedFile>& files,
                              const std::string& caption, std::size_t* sentCount = nullptr);
    // One Discord post carrying content and every file.
    Error SendFilesToDiscord(const std::string& channelID, const std::vector<DownloadedFile>& files,
                             const std::string& content);

    // Text and resolved media URLs of a Telegram message.
    std::pair<std::string, std::vector<std::string>>
    telegramMessagePayload(const platform::telegramMessage* message);

    // Starts the poller task and returns at once.
    void StartTelegramListener(TelegramForward forward, ReactionHandler onReactionAdded);
    // Registers the message handler and opens the gateway; returns after the first attempt.
    // The observer's hooks (metrics) run on the gateway's thread.
    void StartDiscordListener(const std::string& channelID, DiscordForward forward,
                              platform::GatewayObserver observer = {});
    // Closes the gateway cleanly and waits for running Discord relays until the deadline
    // (DiscordGateway::Stop). Nothing happens before StartDiscordListener.
    void StopDiscordListener(std::chrono::steady_clock::time_point deadline);
    // True while the gateway session is up (for a health check); safe from any thread.
    bool DiscordSessionReady() const;

    // "&{0x... 0x...}": the two clients' addresses, never a token.
    std::string Rendering() const;

private:
    Error withFloodControl(const std::string& method,
                           const std::function<Result<platform::TelegramEnvelope>()>& call);
    std::string forDiscord(const std::string& text) const;
    void pollTelegram(std::stop_token stop, TelegramForward forward,
                      ReactionHandler onReactionAdded);

    std::shared_ptr<platform::HttpClient> http_;
    std::string discordAuthorization_;
    BridgeSettings settings_;
    platform::MediaTypeTable mediaTypes_;
    std::unique_ptr<platform::DiscordGateway> gateway_;
    std::jthread telegramPoller_;
};

// Creates both clients; verifies the Telegram token with getMe. The Discord client does no
// network traffic here.
Result<std::unique_ptr<Bridge>> NewBridge(const std::string& telegramToken,
                                          const std::string& discordToken,
                                          BridgeSettings settings = {});

} // namespace velmora
