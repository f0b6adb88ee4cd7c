#include "src/app/router.h"

#include "platform/base/log.h"
#include "platform/base/text.h"
#include "src/app/emoji.h"
#include "src/bridge/text_split.h"

#include <charconv>

namespace velmora {

std::string compositeText(const std::string& text, const std::vector<std::string>& media) {
    if (media.empty())
        return text;
    std::string msg = text;
    for (std::size_t i = 0; i < media.size(); ++i) {
        if (i > 0 || !text.empty())
            msg += "\n";
        msg += media[i];
    }
    return msg;
}

std::optional<std::int64_t> parseChatID(std::string_view value) {
    bool negative = false;
    if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
        negative = value.front() == '-';
        value.remove_prefix(1);
    }
    if (value.empty())
        return std::nullopt;
    for (char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    // Parse as unsigned magnitude so INT64_MIN fits.
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), magnitude);
    if (ec != std::errc() || end != value.data() + value.size())
        return std::nullopt;
    constexpr std::uint64_t kMaxPositive = INT64_MAX;
    if (!negative && magnitude > kMaxPositive)
        return std::nullopt;
    if (negative && magnitude > kMaxPositive + 1)
        return std::nullopt;
    if (negative)
        return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

Router::Router(Bridge& bridge, MessageCache& cache, RouterConfig config)
    : bridge_(bridge), cache_(cache), config_(std::move(config)) {}

void Router::forward(const std::string& text, const std::string& from, const std::string& sender,
                     const std::vector<std::string>& media, std::int64_t messageID,
                     std::int64_t sourceChatID) {
    std::string msg = compositeText(text, media);
    log::Logf("[Bridge] Пересылка сообщения от {} ({}): {}", from, sender, msg);
    if (from == "discord") {
        forwardToTelegram(text, sender, msg, media);
    } else if (from == "telegram") {
        Error error =
            sendTelegramMessageToDiscord(config_.discordChannelID, sender, text, msg, media);
        if (error) {
            log::Logf("[Bridge] failed to send telegram message to main Discord channel: {}",
                      error.Text());
        }
        cache_.Store(cacheKey(sourceChatID, messageID), {text, sender, media});
    }
}

void Router::forwardToTelegram(const std::string& text, const std::string& sender,
                               const std::string& msg, const std::vector<std::string>& media) {
    constexpr auto kDirection = platform::Direction::DiscordToTelegram;
    platform::Metrics& metrics = bridge_.metrics();
    if (config_.telegramChatID.empty())
        return;
    auto chatID = parseChatID(config_.telegramChatID);
    if (!chatID) {
        log::Logf("[Bridge] message from {} dropped: TELEGRAM_CHAT_ID {} is not a chat ID", sender,
                  text::Quote(config_.telegramChatID));
        metrics.Lost(kDirection);
        return;
    }
    const std::string prefix = "[DS] " + sender + ": ";
    std::string fallback = prefix + msg;
    if (!media.empty()) {
        if (auto files = bridge_.DownloadFiles(media, MediaDestination::Telegram);
            files && !files->empty()) {
            const std::string caption = prefix + text;
            // Too long for a caption: the text goes first on its own, the files follow bare.
            const bool textFirst =
                TextLength(caption, TextMeasure::Utf16Units) > Bridge::kTelegramCaptionLimit;
            if (textFirst) {
                if (Error error = bridge_.SendToTelegram(*chatID, caption, prefix.size())) {
                    bridge_.CleanupFiles(*files);
                    log::Logf("[Bridge] failed to send message from {} to Telegram: {}", sender,
                              error.Text());
                    metrics.Lost(kDirection);
                    return;
                }
            }
            std::size_t sent = 0;
            Error error =
                bridge_.SendFilesToTelegram(*chatID, *files, textFirst ? "" : caption, &sent);
            bridge_.CleanupFiles(*files);
            if (!error) {
                metrics.Relayed(kDirection);
                return;
            }
            if (sent > 0) {
                log::Logf("[Bridge] failed to send message from {} to Telegram after {} of {} "
                          "files: {}",
                          sender, sent, files->size(), error.Text());
                metrics.Lost(kDirection);
                return;
            }
            // No file was posted: the links are better than nothing (the text is there already
            // when it went first).
            log::Logf("[Bridge] failed to upload files of message from {} to Telegram, sending "
                      "text with links instead: {}",
                      sender, error.Text());
            if (textFirst)
                fallback = prefix + compositeText("", media);
        }
        metrics.Fallback(kDirection);
    }
    if (Error error = bridge_.SendToTelegram(*chatID, fallback, prefix.size())) {
        log::Logf("[Bridge] failed to send message from {} to Telegram: {}", sender, error.Text());
        metrics.Lost(kDirection);
        return;
    }
    metrics.Relayed(kDirection);
}

Error Router::sendTelegramMessageToDiscord(const std::string& channelID, const std::string& sender,
                                           const std::string& text, const std::string& msg,
                                           const std::vector<std::string>& media,
                                           std::string* uploadRefusal) {
    if (channelID.empty())
        return {};
    // Re-posts by reaction are counted too: each is a message delivered to Discord.
    constexpr auto kDirection = platform::Direction::TelegramToDiscord;
    platform::Metrics& metrics = bridge_.metrics();
    const std::string prefix = "[TG] " + sender + ": ";
    if (!media.empty()) {
        if (auto files = bridge_.DownloadFiles(media, MediaDestination::Discord);
            files && !files->empty()) {
            bool filesPosted = false;
            Error error = bridge_.SendFilesToDiscord(channelID, *files, prefix + text,
                                                     prefix.size(), &filesPosted);
            bridge_.CleanupFiles(*files);
            // Once the files are posted, only a later piece of the text can have failed.
            if (!error || filesPosted) {
                metrics.Relayed(kDirection);
                return error;
            }
            metrics.Fallback(kDirection);
            // The upload was refused (too large, say): post the text with links instead.
            if (Error fallback = bridge_.SendToDiscord(channelID, prefix + msg, prefix.size())) {
                metrics.Lost(kDirection);
                return Error::Fail(error.Text() + "; text fallback: " + fallback.Text());
            }
            metrics.Relayed(kDirection);
            if (uploadRefusal)
                *uploadRefusal = error.Text();
            return Error::Fail(error.Text() + " (sent as text with links instead)");
        }
        metrics.Fallback(kDirection);
    }
    Error error = bridge_.SendToDiscord(channelID, prefix + msg, prefix.size());
    if (error)
        metrics.Lost(kDirection);
    else
        metrics.Relayed(kDirection);
    return error;
}

void Router::onReactionAdded(std::int64_t chatID, std::int64_t messageID,
                             const std::string& reaction) {
    if (!config_.discordChannelID.empty()) {
        if (Error error = bridge_.SendToDiscord(config_.discordChannelID, "реакция поставлена")) {
            log::Logf("[Bridge] failed to post reaction notice to main Discord channel: {}",
                      error.Text());
        }
    }
    if (config_.discordReactionChannelID.empty()) {
        log::Write("[Bridge] reaction duplicate skipped: DISCORD_REACTION_CHANNEL_ID is empty");
        return;
    }
    if (normalizeEmoji(reaction) != config_.normalizedDuplicateReaction) {
        log::Logf("[Bridge] reaction {} does not match configured {}", text::Quote(reaction),
                  text::Quote(config_.telegramDuplicateReactionEmoji));
        return;
    }
    auto item = cache_.Lookup(cacheKey(chatID, messageID));
    if (!item) {
        log::Logf("[Telegram] reaction {} for message {} in chat {} ignored: original message not "
                  "in cache",
                  text::Quote(reaction), messageID, chatID);
        return;
    }
    std::string msg = compositeText(item->Text, item->Media);
    std::string uploadRefusal;
    Error error = sendTelegramMessageToDiscord(config_.discordReactionChannelID, item->Sender,
                                               item->Text, msg, item->Media, &uploadRefusal);
    if (error && !uploadRefusal.empty()) {
        // The duplicate exists, as text with links.
        log::Logf("[Bridge] duplicated message {} from chat {} to reaction channel by reaction {} "
                  "as text with links (upload refused: {})",
                  messageID, chatID, text::Quote(reaction), uploadRefusal);
    } else if (error) {
        log::Logf("[Bridge] failed to send duplicated message to reaction Discord channel: {}",
                  error.Text());
    } else {
        log::Logf("[Bridge] duplicated message {} from chat {} to reaction channel by reaction {}",
                  messageID, chatID, text::Quote(reaction));
    }
}

} // namespace velmora
