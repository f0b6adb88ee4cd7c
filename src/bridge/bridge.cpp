#include "src/bridge/bridge.h"

#include <fmt/core.h>

namespace velmora {

Bridge::Bridge(std::shared_ptr<platform::HttpClient> http,
               std::shared_ptr<platform::TelegramClient> telegram,
               std::shared_ptr<platform::DiscordRest> discord, std::string discordAuthorization,
               const BridgeSettings& settings)
    : http_(std::move(http)), timing_(settings.Timing), telegram_(std::move(telegram)),
      discord_(std::move(discord)),
      media_(http_, {settings.DiscordUploadLimitBytes, settings.TelegramUploadLimitBytes,
                     settings.TempFolder}),
      telegramOut_(telegram_, {settings.DeliveryRetryLimit, settings.Timing, settings.Metrics}),
      discordOut_(discord_, telegram_->Token(), settings.AllowMentions, settings.RelayFormatting),
      webhookOut_(discord_, discordOut_, settings.AllowMentions, settings.DiscordWebhookAvatarUrl),
      allowMentions_(settings.AllowMentions), avatarUrl_(settings.DiscordWebhookAvatarUrl),
      poller_(telegram_,
              {settings.TelegramAllowedChats, settings.Metrics, settings.PollerProgress,
               settings.RelayStickers, settings.RelayEdits, settings.RelayReplies,
               settings.RelayFormatting, settings.RelayReactions, settings.BothTextForms}),
      listener_(discord_, std::move(discordAuthorization), settings.DiscordMentionsAsNames) {
    // Empty until the webhook is prepared: nothing is ignored then.
    listener_.IgnoreWebhook([&webhook = webhookOut_] { return webhook.WebhookID(); });
    listener_.IgnoreOwnDeletions(discordOut_.Deletions());
}

Bridge::~Bridge() = default;

std::unique_ptr<WebhookSender> Bridge::NewWebhookSender() const {
    return std::make_unique<WebhookSender>(discord_, discordOut_, allowMentions_, avatarUrl_);
}

void Bridge::CancelTransfers() {
    http_->CancelAll();
    if (timing_.Interrupt)
        timing_.Interrupt();
    discord_->InterruptWaits();
}

Result<std::unique_ptr<Bridge>> NewBridge(const std::string& telegramToken,
                                          const std::string& discordToken,
                                          const BridgeSettings& settings) {
    auto http = platform::HttpClient::Create({.StallTimeout = settings.StallTimeout});
    if (!http)
        return http.error();
    if (settings.ClientMade)
        settings.ClientMade(*http);
    auto telegram = platform::TelegramClient::Create(*http, settings.TelegramApiUrl, telegramToken);
    if (!telegram)
        return telegram.error();

    std::string authorization = "Bot " + discordToken;
    platform::DiscordRestSettings restSettings;
    restSettings.ApiBase = settings.DiscordApiUrl;
    restSettings.Authorization = authorization;
    restSettings.RetryLimit = settings.DeliveryRetryLimit;
    restSettings.Timing = settings.Timing;
    restSettings.OnRepeat = [metrics = settings.Metrics] {
        metrics->DeliveryRetry(platform::Service::Discord);
    };
    restSettings.OnRateLimitWait = [metrics = settings.Metrics](auto waited) {
        metrics->RateLimitWait(platform::Service::Discord, waited);
    };
    auto discord = std::make_shared<platform::DiscordRest>(*http, std::move(restSettings));
    return std::make_unique<Bridge>(*http, std::move(*telegram), std::move(discord),
                                    std::move(authorization), settings);
}

std::string Bridge::Rendering() const {
    return fmt::format("&{{{} {}}}", static_cast<const void*>(telegram_.get()),
                       static_cast<const void*>(discord_.get()));
}

} // namespace velmora
