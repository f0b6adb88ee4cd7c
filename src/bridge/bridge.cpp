#include "src/bridge/bridge.h"

#include "platform/base/log.h"

#include <fmt/core.h>

#include <thread>

namespace velmora {

Bridge::Bridge(std::shared_ptr<platform::HttpClient> http,
               std::shared_ptr<platform::TelegramClient> telegram,
               std::shared_ptr<platform::DiscordRest> discord, std::string discordAuthorization,
               BridgeSettings settings)
    : Telegram(std::move(telegram)), Discord(std::move(discord)), http_(std::move(http)),
      discordAuthorization_(std::move(discordAuthorization)), settings_(std::move(settings)),
      mediaTypes_(platform::MediaTypeTable::LoadFromHost()) {}

Bridge::~Bridge() = default;

Result<std::unique_ptr<Bridge>> NewBridge(const std::string& telegramToken,
                                          const std::string& discordToken,
                                          BridgeSettings settings) {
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
    auto discord = std::make_shared<platform::DiscordRest>(*http, std::move(restSettings));
    return std::make_unique<Bridge>(*http, std::move(*telegram), std::move(discord),
                                    std::move(authorization), std::move(settings));
}

std::string Bridge::Rendering() const {
    return fmt::format("&{{{} {}}}", static_cast<const void*>(Telegram.get()),
                       static_cast<const void*>(Discord.get()));
}

Error Bridge::withFloodControl(const std::string& method,
                               const std::function<Result<platform::TelegramEnvelope>()>& call) {
    std::chrono::seconds waited{0};
    for (;;) {
        auto envelope = call();
        if (!envelope)
            return envelope.error();
        if (envelope->Ok)
            return {};
        // Flood control names how long to wait; a busy chat is not a reason to lose messages.
        std::chrono::seconds retryAfter{envelope->RetryAfter};
        if (envelope->ErrorCode != 429 || retryAfter.count() <= 0 ||
            waited + retryAfter > settings_.DeliveryRetryLimit) {
            return platform::EnvelopeError(*envelope);
        }
        log::Logf("[Bridge] Telegram flood control on {}: retrying in {}s", method,
                  retryAfter.count());
        std::this_thread::sleep_for(retryAfter);
        waited += retryAfter;
    }
}

Error Bridge::SendToTelegram(std::int64_t chatID, const std::string& text) {
    platform::TelegramParams params;
    if (chatID != 0)
        params.emplace_back("chat_id", std::to_string(chatID));
    if (!text.empty())
        params.emplace_back("text", text);
    return withFloodControl("sendMessage",
                            [&] { return Telegram->RawRequest("sendMessage", params); });
}

std::string Bridge::forDiscord(const std::string& text) const {
    // Telegram file URLs carry the bot token; nobody in the Discord channel may see it.
    const std::string& token = Telegram->Token();
    if (token.empty())
        return text;
    std::string out = text;
    for (std::size_t at = 0; (at = out.find(token, at)) != std::string::npos;) {
        out.replace(at, token.size(), log::kRedactionMark);
        at += log::kRedactionMark.size();
    }
    return out;
}

Error Bridge::SendToDiscord(const std::string& channelID, const std::string& text) {
    platform::DiscordMessage message;
    message.Content = forDiscord(text);
    message.SuppressMentions = !settings_.AllowMentions;
    return Discord->CreateMessage(channelID, message);
}

} // namespace velmora
