#include "src/bridge/bridge.h"

#include "platform/base/log.h"
#include "src/bridge/text_split.h"
#include "src/delivery/relay_nonce.h"

#include <fmt/core.h>

#include <algorithm>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kLoggedWait{1};
// How long after a flood deadline the sends to that chat still take turns.
constexpr std::chrono::seconds kTakeTurnsFor{120};

std::string secondsText(std::chrono::steady_clock::duration wait) {
    return fmt::format("{:.1f}", std::chrono::duration<double>(wait).count());
}

} // namespace

Bridge::Bridge(std::shared_ptr<platform::HttpClient> http,
               std::shared_ptr<platform::TelegramClient> telegram,
               std::shared_ptr<platform::DiscordRest> discord, std::string discordAuthorization,
               BridgeSettings settings)
    : Telegram(std::move(telegram)), Discord(std::move(discord)), http_(std::move(http)),
      discordAuthorization_(std::move(discordAuthorization)), settings_(std::move(settings)),
      policy_(settings_.DeliveryRetryLimit, settings_.Timing) {}

const platform::MediaTypeTable& Bridge::mediaTypes() {
    // Read at the first download, not at start-up: a bridge that relays only text never needs
    // the host's media-type database in memory.
    std::call_once(mediaTypesLoaded_,
                   [this] { mediaTypes_.emplace(platform::MediaTypeTable::LoadFromHost()); });
    return *mediaTypes_;
}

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
                                    std::move(authorization), std::move(settings));
}

std::string Bridge::Rendering() const {
    return fmt::format("&{{{} {}}}", static_cast<const void*>(Telegram.get()),
                       static_cast<const void*>(Discord.get()));
}

Bridge::FloodHold Bridge::floodHold(std::int64_t chatID) {
    std::lock_guard lock(floodMu_);
    auto hold = floodHolds_.find(chatID);
    return hold == floodHolds_.end() ? FloodHold{} : hold->second;
}

void Bridge::holdChat(std::int64_t chatID, Clock::time_point until,
                      const std::string& description) {
    std::lock_guard lock(floodMu_);
    const Clock::time_point now = policy_.Now();
    std::erase_if(floodHolds_,
                  [&](const auto& entry) { return entry.second.until + kTakeTurnsFor <= now; });
    FloodHold& hold = floodHolds_[chatID];
    if (!hold.turn)
        hold.turn = std::make_shared<std::mutex>();
    if (until > hold.until) {
        hold.until = until;
        hold.description = description;
    }
}

Result<platform::TelegramEnvelope> Bridge::callTelegram(const std::string& method,
                                                        std::optional<std::int64_t> chatID,
                                                        bool idempotent,
                                                        const TelegramCall& call) {
    using platform::AttemptFailure;
    platform::RepeatPolicy::Budget budget = policy_.Start(platform::RepeatService::Telegram);
    // Set when this call's own 429 was just logged with its wait.
    bool floodAnnounced = false;

    for (;;) {
        std::unique_lock<std::mutex> turn;
        if (chatID) {
            // Flood control holds the whole chat: no call to it can succeed before the deadline.
            FloodHold hold = floodHold(*chatID);
            auto heldFor = [&]() -> std::optional<Clock::duration> {
                const Clock::time_point now = policy_.Now();
                if (hold.until <= now)
                    return Clock::duration::zero();
                if (!budget.Fits(hold.until - now))
                    return std::nullopt;
                return hold.until - now;
            };
            auto refusal = [&] {
                return Error::Fail(hold.description.empty() ? "Too Many Requests"
                                                            : hold.description);
            };
            auto wait = heldFor();
            if (!wait)
                return refusal();
            if (!floodAnnounced && *wait >= kLoggedWait) {
                log::Warnf("[Bridge] Telegram flood control holds chat {}: {} waits {} s",
                           *chatID, method, secondsText(*wait));
            }
            if (hold.turn) {
                const Clock::time_point queued = policy_.Now();
                turn = std::unique_lock(*hold.turn);
                budget.Spend(policy_.Now() - queued);
                hold = floodHold(*chatID); // it may have moved while this call queued
            }
            wait = heldFor();
            if (!wait)
                return refusal();
            policy_.Sleep(*wait);
            budget.Spend(*wait);
            if (wait->count() > 0)
                metrics().RateLimitWait(platform::Service::Telegram, *wait);
        }
        floodAnnounced = false;

        auto envelope = call();
        if (turn.owns_lock())
            turn.unlock(); // back-off sleeps need not keep the others waiting
        AttemptFailure failure;
        std::string why;
        if (!envelope) {
            failure = AttemptFailure::OfTransport(envelope.error());
            why = envelope.error().Text();
        } else if (envelope->Ok) {
            return envelope;
        } else if (envelope->ErrorCode == 429) {
            failure.What = AttemptFailure::RateLimited;
            if (envelope->RetryAfter > 0)
                failure.RetryAfter = std::chrono::seconds(envelope->RetryAfter);
            const std::string description = platform::EnvelopeError(*envelope).Text();
            const auto retryAfter = std::max<Clock::duration>(
                failure.RetryAfter.value_or(Clock::duration::zero()),
                platform::RepeatPolicy::kTelegramFloodFloor);
            if (chatID)
                holdChat(*chatID, policy_.Now() + retryAfter, description);
            if (!budget.Fits(retryAfter))
                return envelope;
            log::Warnf("[Bridge] Telegram flood control on {}: retrying in {}s", method,
                       std::chrono::duration_cast<std::chrono::seconds>(retryAfter).count());
            if (chatID) {
                floodAnnounced = true; // the wait happens at the top, with the other senders
            } else {
                auto repeat = budget.Next(failure, idempotent);
                if (!repeat)
                    return envelope;
                policy_.Sleep(repeat->After);
                metrics().RateLimitWait(platform::Service::Telegram, repeat->After);
            }
            continue;
        } else {
            failure.What = AttemptFailure::Status;
            failure.Code = envelope->ErrorCode != 0 ? envelope->ErrorCode : envelope->HttpStatus;
            why = platform::EnvelopeError(*envelope).Text();
        }
        auto repeat = budget.Next(failure, idempotent);
        if (!repeat)
            return envelope;
        log::Warnf("[Bridge] {} to Telegram failed: {}; repeating in {} s", method, why,
                   secondsText(repeat->After));
        metrics().DeliveryRetry(platform::Service::Telegram);
        policy_.Sleep(repeat->After);
    }
}

Error Bridge::sendToTelegram(const std::string& method, std::int64_t chatID,
                             const TelegramCall& call) {
    auto envelope = callTelegram(method, chatID, false, call);
    if (!envelope)
        return envelope.error();
    return platform::EnvelopeError(*envelope);
}

Result<std::string> Bridge::getFilePath(const std::string& fileID) {
    // getFile changes nothing, so any transient failure may be repeated.
    auto envelope = callTelegram("getFile", std::nullopt, true, [&] {
        return Telegram->RawRequest("getFile", {{"file_id", fileID}});
    });
    if (!envelope)
        return envelope.error();
    return platform::DecodeFilePath(*envelope);
}

Error Bridge::SendToTelegram(std::int64_t chatID, const std::string& text,
                             std::size_t headLength) {
    for (const std::string& piece :
         SplitText(text, kTelegramTextLimit, TextMeasure::Utf16Units, headLength, kMaxPieces)) {
        platform::TelegramParams params;
        if (chatID != 0)
            params.emplace_back("chat_id", std::to_string(chatID));
        if (!piece.empty())
            params.emplace_back("text", piece);
        Error error = sendToTelegram("sendMessage", chatID, [&] {
            return Telegram->RawRequest("sendMessage", params);
        });
        if (error)
            return error;
    }
    return {};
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

Error Bridge::SendToDiscord(const std::string& channelID, const std::string& text,
                           std::size_t headLength, const std::string& nonce) {
    const std::string content = forDiscord(text);
    const std::size_t head = forDiscord(text.substr(0, headLength)).size();
    std::vector<std::string> pieces =
        SplitText(content, kDiscordTextLimit, TextMeasure::CodePoints, head, kMaxPieces);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        platform::DiscordMessage message;
        message.Content = std::move(pieces[i]);
        message.SuppressMentions = !settings_.AllowMentions;
        message.Nonce = pieceNonce(nonce, i);
        if (Error error = Discord->CreateMessage(channelID, message))
            return error;
    }
    return {};
}

} // namespace velmora
