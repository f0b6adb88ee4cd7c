#pragma once

#include "platform/base/loop_progress.h"
#include "platform/base/result.h"
#include "platform/base/temp_folder.h"
#include "platform/delivery/repeat_policy.h"
#include "platform/discord/discord_rest.h"
#include "platform/http/http_client.h"
#include "platform/metrics/metrics.h"
#include "platform/telegram/telegram_client.h"
#include "src/delivery/downloaded_file.h"
#include "src/delivery/media_item.h"
#include "src/discord_listener/discord_listener.h"
#include "src/discord_sender/discord_sender.h"
#include "src/discord_sender/webhook_sender.h"
#include "src/media_fetcher/media_fetcher.h"
#include "src/telegram_poller/telegram_poller.h"
#include "src/telegram_sender/telegram_sender.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

// Read from the environment by readServiceSettings: the values and their defaults are the
// settings table's (settings_table.h), so none is repeated here.
struct BridgeSettings {
    std::string TelegramApiUrl;
    std::string DiscordApiUrl;
    std::string DiscordMediaUrl; // where the pictures of Discord stickers are fetched from
    std::chrono::seconds StallTimeout{};
    bool AllowMentions = false;
    // Towards Telegram, Discord's mentions, emoji and timestamps as names.
    bool DiscordMentionsAsNames = false;
    // Telegram entities and Discord markdown carried across (RELAY_FORMATTING).
    bool RelayFormatting = false;
    // Telegram texts go to the router in both forms, markdown and plain: routes differ in
    // formatting, or a reload may make them.
    bool BothTextForms = false;
    // Longest total wait (back-off and flood control) before a delivery is given up.
    std::chrono::seconds DeliveryRetryLimit{};
    // Clock and sleep of every repeat and hold; tests move time.
    platform::RepeatTiming Timing = platform::RepeatTiming::System();
    // Largest media file fetched for each receiving service.
    std::uint64_t DiscordUploadLimitBytes = 0;
    std::uint64_t TelegramUploadLimitBytes = 0;
    // The bridge's own temporary folder, where media are held between download and upload.
    std::shared_ptr<const platform::TempFolder> TempFolder;
    // Chats whose messages and reactions are relayed; empty relays every chat.
    std::vector<std::int64_t> TelegramAllowedChats;
    // RELAY_EDITS and RELAY_REPLIES: what the listeners hand on.
    bool RelayEdits = false;
    bool RelayReplies = false;
    // RELAY_REACTIONS: reactions to relayed messages go on as reactions.
    bool RelayReactions = false;
    // Where relays, losses, retries and polls are counted; records nothing unless enabled.
    std::shared_ptr<platform::Metrics> Metrics = std::make_shared<platform::Metrics>();
    // Ticked by the Telegram poller as it goes round, for the service watchdog.
    std::shared_ptr<LoopProgress> PollerProgress = std::make_shared<LoopProgress>();
    // RELAY_STICKERS: Telegram stickers and video notes go to Discord as files, Discord
    // stickers to Telegram as pictures.
    bool RelayStickers = false;
    // Told the HTTP client as soon as it exists, before the token check: a stop during start-up
    // cancels its transfers (HttpClient::CancelAll), so a check that hangs ends at once.
    std::function<void(const std::shared_ptr<platform::HttpClient>&)> ClientMade;
    // DISCORD_WEBHOOK: Telegram messages go to the main channel through the bridge's webhook,
    // under the sender's name, with DiscordWebhookAvatarUrl (empty: the webhook's own picture).
    bool DiscordWebhook = false;
    std::string DiscordWebhookAvatarUrl;
};

// Holds the two service clients and the parts built on them, each with a job of its own: the
// media fetcher, the two senders, the Telegram poller and the Discord listener. Created once,
// shared by every task; the parts are safe for concurrent use. The operations named here hand
// over to the part that does the work.
class Bridge {
public:
    Bridge(std::shared_ptr<platform::HttpClient> http,
           std::shared_ptr<platform::TelegramClient> telegram,
           std::shared_ptr<platform::DiscordRest> discord, std::string discordAuthorization,
           const BridgeSettings& settings);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // The parts the router delivers through; the webhook is used only with DISCORD_WEBHOOK, once
    // PrepareWebhook succeeded.
    MediaFetcher& Media() { return media_; }
    TelegramSender& TelegramOut() { return telegramOut_; }
    DiscordSender& DiscordOut() { return discordOut_; }
    WebhookSender& WebhookOut() { return webhookOut_; }

    // Finds or creates the main channel's webhook (WebhookSender::Prepare). The listener never
    // relays the webhook's posts back, whatever its id becomes.
    Error PrepareWebhook(const std::string& channelID) { return webhookOut_.Prepare(channelID); }
    // A webhook sender of its own, for a route's channel (see WebhookSenders).
    std::unique_ptr<WebhookSender> NewWebhookSender() const;
    // The routes' webhooks, whose posts the listener never relays back.
    void IgnoreWebhooks(std::function<bool(std::string_view)> own) {
        listener_.IgnoreWebhooks(std::move(own));
    }
    // With routes: the channels the listener hands on (see DiscordListener::ListenTo).
    void ListenTo(std::function<bool(const std::string&)> listened) {
        listener_.ListenTo(std::move(listened));
    }
    void StartTelegramListener(TelegramForward forward, ReactionHandler onReactionAdded,
                               ReactionChangeHandler onReactionChange = {}) {
        poller_.Start(std::move(forward), std::move(onReactionAdded), std::move(onReactionChange));
    }
    void StartDiscordListener(const std::string& channelID, DiscordForward forward,
                              platform::GatewayObserver observer = {},
                              const CatchupSettings* catchup = nullptr, bool changes = false,
                              bool reactions = false) {
        listener_.Start(channelID, std::move(forward), std::move(observer), catchup, changes,
                        reactions);
    }
    bool StopTelegramListener(std::chrono::steady_clock::time_point deadline) {
        return poller_.Stop(deadline);
    }
    Error ConfirmTelegramOffset() { return poller_.Confirm(); }
    bool StopDiscordListener(std::chrono::steady_clock::time_point deadline) {
        return listener_.Stop(deadline);
    }
    bool DiscordSessionReady() const { return listener_.SessionReady(); }

    // Ends every HTTP transfer in progress and fails later ones, and ends the waits before
    // repeats (back-off, flood control, Discord's rate limits): for relays a stop gave up on,
    // which then unwind and remove their files.
    void CancelTransfers();
    // Idle connections closed: their descriptors are wanted for relays.
    void ReleaseIdleConnections() { http_->ReleaseIdle(); }

    // "&{0x... 0x...}": the two clients' addresses, never a token.
    std::string Rendering() const;

private:
    const std::shared_ptr<platform::HttpClient> http_;
    const platform::RepeatTiming timing_; // the senders' and the REST client's, shared
    const std::shared_ptr<platform::TelegramClient> telegram_;
    const std::shared_ptr<platform::DiscordRest> discord_;
    MediaFetcher media_;
    TelegramSender telegramOut_;
    DiscordSender discordOut_;
    WebhookSender webhookOut_;
    const bool allowMentions_;
    const std::string avatarUrl_;
    TelegramPoller poller_;
    DiscordListener listener_;
};

// Creates both clients; verifies the Telegram token with getMe. The Discord client does no
// network traffic here.
Result<std::unique_ptr<Bridge>> NewBridge(const std::string& telegramToken,
                                          const std::string& discordToken,
                                          const BridgeSettings& settings);

} // namespace velmora
