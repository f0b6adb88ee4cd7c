#include "src/bridge/bridge.h"

#include <fmt/core.h>

namespace velmora {

Bridge::Bridge(std::shared_ptr<platform::HttpClient> http,
               std::shared_ptr<platform::TelegramClient> telegram,
               std::shared_ptr<platform::DiscordRest> discord, std::string discordAuthorization,
               const BridgeSettings& settings)
    : Telegram(std::move(telegram)), Discord(std::move(discord)),
      Media(http, {settings.DiscordUploadLimitBytes, settings.TelegramUploadLimitBytes,
                   settings.TempFolder}),
      TelegramOut(Telegram, {settings.DeliveryRetryLimit, settings.Timing, settings.Metrics}),
      DiscordOut(Discord, Telegram->Token(), settings.AllowMentions, settings.RelayFormatting),
      WebhookOut(Discord, DiscordOut, settings.AllowMentions, settings.DiscordWebhookAvatarUrl),
      Poller(Telegram, {settings.TelegramAllowedChats, settings.Metrics, settings.PollerProgress,
                        settings.RelayStickers, settings.RelayEdits, settings.RelayReplies,
                        settings.RelayFormatting}),
      Listener(Discord, std::move(discordAuthorization), settings.DiscordMentionsAsNames),
      http_(std::move(http)), timing_(settings.Timing) {
    Listener.IgnoreOwnDeletions(DiscordOut.Deletions());
}

Bridge::~Bridge() = default;

void Bridge::CancelTransfers() {
    http_->CancelAll();
    if (timing_.Interrupt)
        timing_.Interrupt();
    Discord->InterruptWaits();
}

Result<std::unique_ptr<Bridge>> NewBridge(const std::string& telegramToken,
                                          const std::string& discordToken,
                                          const BridgeSettings& settings) {
    auto http = platform::HttpClient::Create({.StallTimeout = settings.StallTimeout});
    if (!http)
        return http.error();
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
    return fmt::format("&{{{} {}}}", static_cast<const void*>(Telegram.get()),
                       static_cast<const void*>(Discord.get()));
}

} // namespace velmora
