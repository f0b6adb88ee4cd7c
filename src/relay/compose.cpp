// The router's composing: each source event (a Telegram message or reaction, a Discord message)
// becomes its relay, the same whatever is switched on; the conversation features add their
// parts (the map's key, the reply) to it.
#include "src/relay/router.h"

#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/discord/discord_history.h"
#include "src/delivery/relay_nonce.h"
#include "src/discord_listener/discord_forms.h"
#include "src/relay/emoji.h"

#include <fmt/core.h>

#include <atomic>
#include <chrono>

namespace velmora {
namespace {

// A source key for a change or a message without an id: each is its own relay, never taken
// for another.
std::string uniqueKey(std::string_view what) {
    static std::atomic<std::uint64_t> counter{0};
    return fmt::format("{}:{}:{}", what,
                       std::chrono::system_clock::now().time_since_epoch().count(), ++counter);
}

// A Discord message's text and files as they go to the Telegram chat.
DiscordShown shownInTelegram(const platform::DiscordMessageRecord& message,
                             const RouterConfig& config) {
    return discordShown(message,
                        {config.relayStickers, config.relayFormatting, config.discordMediaUrl});
}

} // namespace

std::optional<platform::MessageToCache>
Router::cacheTelegramMessage(const TelegramIncoming& message) {
    // Cached when taken in, not when delivered: a reaction may come while the post still waits.
    // With a state file, in the commit that stores its relay.
    telegramMessageCacheItem item{message.Text, message.Sender, message.Media};
    // Each message of an album holds the whole album: a trigger on any of them re-posts it all.
    // The first goes with the relay's commit; the others before it (a crash between leaves
    // them cached for an album that comes again).
    for (std::size_t i = 1; i < message.AlbumMessageIDs.size(); ++i)
        parts_.Cache.Store(cacheKey(message.ChatID, message.AlbumMessageIDs[i]), item);
    if (parts_.State && !config_.discordChannelID.empty())
        return platform::MessageToCache{message.ChatID, message.MessageID, storedMessage(item)};
    parts_.Cache.Store(cacheKey(message.ChatID, message.MessageID), std::move(item));
    parts_.Metrics.SetCacheMessages(parts_.Cache.Size());
    return std::nullopt;
}

void Router::takeTelegramMessage(const TelegramIncoming& message, RelayTicketPtr ticket) {
    if (message.Edited)
        return takeTelegramEdit(message, std::move(ticket));
    // The line goes once the links are known: for files to link, when it is delivered.
    if (config_.discordChannelID.empty() || !awaitsLinks(message.Media)) {
        log::Logf("[Bridge] Пересылка сообщения от telegram ({}): {}", message.Sender,
                  compositeText(message.Text, mediaUrls(message.Media)));
    }
    const std::optional<platform::MessageToCache> cached = cacheTelegramMessage(message);
    if (config_.discordChannelID.empty())
        return;
    const std::string source = telegramMessageKey(message.ChatID, message.MessageID);
    TelegramMessageRelay relay;
    relay.Description = fmt::format("Telegram message {} from {} in chat {}", message.MessageID,
                                    message.Sender, message.ChatID);
    relay.Nonce = relayNonce('m', {message.ChatID, message.MessageID});
    if (const auto& album = message.AlbumMessageIDs; album.size() > 1) {
        relay.Description =
            fmt::format("Telegram album of {} messages ({} to {}) from {} in chat {}", album.size(),
                        album.front(), album.back(), message.Sender, message.ChatID);
        relay.Nonce = relayNonce('a', {message.ChatID, album.front(), album.back()});
        for (std::size_t i = 1; parts_.Map && i < album.size(); ++i)
            relay.Members.push_back(telegramMessageKey(message.ChatID, album[i]));
    }
    relay.Text = message.Text;
    relay.Sender = message.Sender;
    relay.Media = message.Media;
    if (parts_.Map)
        relay.Source = source;
    relay.Reply = message.Reply;
    const std::string nonce = relay.Nonce;
    push(outboxes_.Main, source, nonce, std::move(relay), std::move(ticket),
         cached ? &*cached : nullptr);
    if (cached)
        parts_.Metrics.SetCacheMessages(parts_.Cache.Size());
}

void Router::takeTelegramEdit(const TelegramIncoming& message, RelayTicketPtr ticket) {
    if (config_.discordChannelID.empty() || !config_.relayEdits)
        return;
    // An album's post holds every member's caption: one member's edit cannot say what the
    // others' were, so the post stays as it went.
    if (!message.MediaGroupID.empty()) {
        log::Logf("[Bridge] edit of Telegram message {} from {} in chat {} not relayed: the "
                  "message went as part of an album",
                  message.MessageID, message.Sender, message.ChatID);
        return;
    }
    TelegramEditRelay relay;
    relay.Description = fmt::format("edit of Telegram message {} from {} in chat {}",
                                    message.MessageID, message.Sender, message.ChatID);
    relay.Nonce = relayNonce('e', {message.ChatID, message.MessageID, message.UpdateID});
    relay.Text = message.Text;
    relay.Sender = message.Sender;
    relay.Source = telegramMessageKey(message.ChatID, message.MessageID);
    relay.Reply = message.Reply;
    const std::string nonce = relay.Nonce;
    push(outboxes_.Main,
         fmt::format("tg-edit:{}:{}:{}", message.ChatID, message.MessageID, message.UpdateID),
         nonce, std::move(relay), std::move(ticket));
}

void Router::onReactionAdded(std::int64_t chatID, std::int64_t messageID,
                             const std::string& reaction, std::int64_t updateID, std::size_t index,
                             RelayTicketPtr ticket) {
    const auto slot = static_cast<std::int64_t>(index);
    const std::string description = fmt::format("reaction {} on Telegram message {} in chat {}",
                                                text::Quote(reaction), messageID, chatID);
    const std::string source =
        fmt::format("tg-reaction:{}:{}:{}:{}", chatID, messageID, updateID, slot);
    if (!config_.discordChannelID.empty()) {
        const std::string nonce = relayNonce('n', {chatID, messageID, updateID, slot});
        push(outboxes_.Main, source, nonce, ReactionNoticeRelay{description, nonce}, ticket);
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
    auto item = parts_.Cache.Lookup(cacheKey(chatID, messageID));
    if (!item) {
        log::Logf("[Telegram] reaction {} for message {} in chat {} ignored: original message not "
                  "in cache",
                  text::Quote(reaction), messageID, chatID);
        return;
    }
    const std::string nonce = relayNonce('d', {chatID, messageID, updateID, slot});
    push(outboxes_.Reaction, source, nonce,
         DuplicateRelay{description, nonce, item->Text, item->Sender, item->Media, chatID,
                        messageID, reaction},
         std::move(ticket));
}

void Router::takeDiscordMessage(const platform::DiscordMessageRecord& message) {
    if (message.Reaction)
        return takeDiscordReaction(message);
    if (message.Event != platform::DiscordMessageEvent::Create)
        return takeDiscordChange(message);
    DiscordShown shown = shownInTelegram(message, config_);
    log::Logf("[Bridge] Пересылка сообщения от discord ({}): {}", message.AuthorUsername,
              compositeText(shown.Text, shown.Media));
    if (!config_.telegramChat)
        return;
    const std::string source =
        message.ID.empty() ? uniqueKey("ds-noid") : discordMessageKey(message.ID);
    DiscordMessageRelay composed{discordDescription("", message.ID, message.AuthorUsername),
                                 *config_.telegramChat,
                                 std::move(shown.Text),
                                 message.AuthorUsername,
                                 std::move(shown.Media),
                                 {},
                                 std::nullopt};
    if (parts_.Map && !message.ID.empty())
        composed.Source = source;
    if (config_.relayReplies && !message.ReplyToID.empty())
        composed.Reply = ReplyQuote{discordMessageKey(message.ReplyToID), message.ReplyToAuthor,
                                    message.ReplyToContent};
    push(outboxes_.Telegram, source, "", std::move(composed), nullptr);
}

void Router::takeDiscordChange(const platform::DiscordMessageRecord& message) {
    if (!config_.telegramChat || !config_.relayEdits)
        return;
    const TelegramChatID chat = *config_.telegramChat;
    if (message.Event == platform::DiscordMessageEvent::Delete) {
        if (!message.ID.empty()) {
            push(outboxes_.Telegram, uniqueKey("ds-delete:" + message.ID), "",
                 DiscordDeletionRelay{fmt::format("deletion of Discord message {}", message.ID),
                                      chat, discordMessageKey(message.ID)},
                 nullptr);
        }
        if (!message.DeletedIDs.empty()) {
            DiscordDeletionRelay bulk{
                fmt::format("deletion of {} Discord messages at once", message.DeletedIDs.size()),
                chat, ""};
            bulk.Bulk.reserve(message.DeletedIDs.size());
            for (const std::string& id : message.DeletedIDs)
                bulk.Bulk.push_back(discordMessageKey(id));
            push(outboxes_.Telegram, uniqueKey("ds-delete-bulk:" + message.DeletedIDs.front()), "",
                 std::move(bulk), nullptr);
        }
        return;
    }
    // An update without content (an embed unfurled, a pin) changes nothing relayed.
    if (!message.HasContent || message.ID.empty())
        return;
    DiscordShown shown = shownInTelegram(message, config_);
    DiscordEditRelay relay{discordDescription("edit of ", message.ID, message.AuthorUsername),
                           chat,
                           std::move(shown.Text),
                           message.AuthorUsername,
                           std::move(shown.Media),
                           discordMessageKey(message.ID),
                           std::nullopt};
    if (config_.relayReplies && !message.ReplyToID.empty())
        relay.Reply = ReplyQuote{discordMessageKey(message.ReplyToID), message.ReplyToAuthor,
                                 message.ReplyToContent};
    push(outboxes_.Telegram, uniqueKey("ds-edit:" + message.ID), "", std::move(relay), nullptr);
}

} // namespace velmora
