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
#include "src/relay/unique_key.h"

#include <fmt/core.h>

#include <algorithm>
#include <vector>

namespace velmora {
namespace {

// A Discord message's text and files as they go to a Telegram chat, with its route's formatting.
DiscordShown shownInTelegram(const platform::DiscordMessageRecord& message,
                             const RouterConfig& config, bool formatting) {
    return discordShown(message, {config.relayStickers, formatting, config.discordMediaUrl});
}

// A Snowflake as the number a nonce is made of.
std::int64_t channelNumber(const std::string& channelID) {
    std::uint64_t value = 0;
    for (char digit : channelID)
        value = value * 10 + static_cast<std::uint64_t>(digit - '0');
    return static_cast<std::int64_t>(value);
}

// The nonce of a post made of one source: the pair's as it always was; with routes the channel
// is part of it, as Discord takes a nonce its author used before for the same post.
std::string postNonce(char kind, bool pair, const std::string& channelID,
                      std::initializer_list<std::int64_t> source) {
    if (pair)
        return relayNonce(kind, source);
    std::vector<std::int64_t> ids(source);
    ids.push_back(channelNumber(channelID));
    return relayNonce(kind, ids);
}

// Who a Telegram message is from as a channel receiving from several chats shows it: the chat
// first.
std::string senderIn(const RouteTable& routes, const std::string& channelID,
                     const TelegramIncoming& message) {
    if (!routes.SeveralChatsInto(channelID))
        return message.Sender;
    const std::string chat =
        message.ChatTitle.empty() ? std::to_string(message.ChatID) : message.ChatTitle;
    return chat + " · " + message.Sender;
}

} // namespace

std::optional<platform::MessageToCache>
Router::cacheTelegramMessage(const TelegramIncoming& message, bool relayed) {
    // Cached when taken in, not when delivered: a reaction may come while the post still waits.
    // With a state file, in the commit that stores its relay.
    telegramMessageCacheItem item{message.Text, message.Sender, message.Media, message.OtherForm};
    // Each message of an album holds the whole album: a trigger on any of them re-posts it all.
    // The first goes with the relay's commit; the others before it (a crash between leaves
    // them cached for an album that comes again).
    for (std::size_t i = 1; i < message.AlbumMessageIDs.size(); ++i)
        parts_.Cache.Store(cacheKey(message.ChatID, message.AlbumMessageIDs[i]), item);
    if (parts_.State && relayed)
        return platform::MessageToCache{message.ChatID, message.MessageID, storedMessage(item)};
    parts_.Cache.Store(cacheKey(message.ChatID, message.MessageID), std::move(item));
    parts_.Metrics.SetCacheMessages(parts_.Cache.Size());
    return std::nullopt;
}

void Router::takeTelegramMessage(const TelegramIncoming& message, const RelayTicketPtr& ticket) {
    if (message.Edited)
        return takeTelegramEdit(message, ticket);
    const std::shared_ptr<const RouteTable> routes = table();
    const std::vector<const Route*> to = routes->ToDiscordFrom(message.ChatID);
    if (to.empty())
        return noteUnrouted(message.ChatID);
    const bool pair = isPairTable(*routes);
    const bool relayed =
        std::ranges::any_of(to, [](const Route* route) { return !route->ChannelID.empty(); });
    // The line goes once the links are known: for files to link, when it is delivered.
    if (!relayed || !awaitsLinks(message.Media)) {
        log::Logf("[Bridge] Пересылка сообщения от telegram ({}): {}", message.Sender,
                  compositeText(message.Text, mediaUrls(message.Media)));
    }
    const std::optional<platform::MessageToCache> cached = cacheTelegramMessage(message, relayed);
    // In the first relay's commit.
    const platform::MessageToCache* cache = cached ? &*cached : nullptr;
    const std::string source = telegramMessageKey(message.ChatID, message.MessageID);
    for (const Route* route : to) {
        if (route->ChannelID.empty())
            continue;
        Lane& into = lane(discordDestination(*routes, *route, false));
        TelegramMessageRelay relay;
        relay.Description = fmt::format("Telegram message {} from {} in chat {}", message.MessageID,
                                        message.Sender, message.ChatID);
        relay.Nonce = postNonce('m', pair, route->ChannelID, {message.ChatID, message.MessageID});
        if (const auto& album = message.AlbumMessageIDs; album.size() > 1) {
            relay.Description = fmt::format(
                "Telegram album of {} messages ({} to {}) from {} in chat {}", album.size(),
                album.front(), album.back(), message.Sender, message.ChatID);
            relay.Nonce = postNonce('a', pair, route->ChannelID,
                                    {message.ChatID, album.front(), album.back()});
            for (std::size_t i = 1; parts_.Map && i < album.size(); ++i)
                relay.Members.push_back(mapKey(telegramMessageKey(message.ChatID, album[i]), into));
        }
        relay.Text = TextIn(message, route->Formatting);
        relay.Sender = senderIn(*routes, route->ChannelID, message);
        relay.Media = message.Media;
        if (parts_.Map)
            relay.Source = mapKey(source, into);
        if (route->Replies && message.Reply) {
            relay.Reply = message.Reply;
            relay.Reply->Key = mapKey(relay.Reply->Key, into);
        }
        relay.ChatID = message.ChatID;
        const std::string nonce = relay.Nonce;
        push(into, source, nonce, std::move(relay), ticket, cache);
        cache = nullptr;
    }
    if (cached)
        parts_.Metrics.SetCacheMessages(parts_.Cache.Size());
}

void Router::takeTelegramEdit(const TelegramIncoming& message, const RelayTicketPtr& ticket) {
    const std::shared_ptr<const RouteTable> routes = table();
    const bool pair = isPairTable(*routes);
    for (const Route* route : routes->ToDiscordFrom(message.ChatID)) {
        if (route->ChannelID.empty() || !route->Edits)
            continue;
        // An album's post holds every member's caption: one member's edit cannot say what the
        // others' were, so the post stays as it went.
        if (!message.MediaGroupID.empty()) {
            log::Logf("[Bridge] edit of Telegram message {} from {} in chat {} not relayed: the "
                      "message went as part of an album",
                      message.MessageID, message.Sender, message.ChatID);
            return;
        }
        Lane& into = lane(discordDestination(*routes, *route, false));
        TelegramEditRelay relay;
        relay.Description = fmt::format("edit of Telegram message {} from {} in chat {}",
                                        message.MessageID, message.Sender, message.ChatID);
        relay.Nonce = postNonce('e', pair, route->ChannelID,
                                {message.ChatID, message.MessageID, message.UpdateID});
        relay.Text = TextIn(message, route->Formatting);
        relay.Sender = senderIn(*routes, route->ChannelID, message);
        relay.Source = mapKey(telegramMessageKey(message.ChatID, message.MessageID), into);
        if (route->Replies && message.Reply) {
            relay.Reply = message.Reply;
            relay.Reply->Key = mapKey(relay.Reply->Key, into);
        }
        const std::string nonce = relay.Nonce;
        push(into,
             fmt::format("tg-edit:{}:{}:{}", message.ChatID, message.MessageID, message.UpdateID),
             nonce, std::move(relay), ticket);
    }
}

void Router::onReactionAdded(std::int64_t chatID, std::int64_t messageID,
                             const std::string& reaction, std::int64_t updateID, std::size_t index,
                             const RelayTicketPtr& ticket) {
    const auto slot = static_cast<std::int64_t>(index);
    const std::string description = fmt::format("reaction {} on Telegram message {} in chat {}",
                                                text::Quote(reaction), messageID, chatID);
    const std::string source =
        fmt::format("tg-reaction:{}:{}:{}:{}", chatID, messageID, updateID, slot);
    const std::shared_ptr<const RouteTable> routes = table();
    const bool pair = isPairTable(*routes);
    const std::vector<const Route*> to = routes->ToDiscordFrom(chatID);
    // The notice to each channel the message went to.
    for (const Route* route : to) {
        if (route->ChannelID.empty())
            continue;
        const std::string nonce =
            postNonce('n', pair, route->ChannelID, {chatID, messageID, updateID, slot});
        push(lane(discordDestination(*routes, *route, false)), source, nonce,
             ReactionNoticeRelay{description, nonce}, ticket);
    }
    // The re-post to each route's reaction channel whose trigger it is, once per channel.
    std::vector<std::string> reposted;
    std::optional<std::optional<telegramMessageCacheItem>> item;
    for (const Route* route : to) {
        if (route->ReactionChannelID.empty()) {
            if (pair)
                log::Write(
                    "[Bridge] reaction duplicate skipped: DISCORD_REACTION_CHANNEL_ID is empty");
            continue;
        }
        if (normalizeEmoji(reaction) != normalizeEmoji(route->Trigger)) {
            log::Logf("[Bridge] reaction {} does not match configured {}", text::Quote(reaction),
                      text::Quote(route->Trigger));
            continue;
        }
        if (std::ranges::find(reposted, route->ReactionChannelID) != reposted.end())
            continue;
        reposted.push_back(route->ReactionChannelID);
        if (!item)
            item = parts_.Cache.Lookup(cacheKey(chatID, messageID));
        if (!*item) {
            log::Logf("[Telegram] reaction {} for message {} in chat {} ignored: original message "
                      "not in cache",
                      text::Quote(reaction), messageID, chatID);
            return;
        }
        const std::string nonce =
            postNonce('d', pair, route->ReactionChannelID, {chatID, messageID, updateID, slot});
        const telegramMessageCacheItem& original = **item;
        // The cache holds the text as RELAY_FORMATTING made it, and the other form when routes
        // differ: the re-post takes the form its channel's delivery shows.
        const bool markdown =
            repostFormatting(*routes, chatID, route->ReactionChannelID).value_or(route->Formatting);
        push(lane(discordDestination(*routes, *route, true)), source, nonce,
             DuplicateRelay{
                 description, nonce,
                 TextIn(original.Text, config_.relayFormatting, original.OtherForm, markdown),
                 original.Sender, original.Media, chatID, messageID, reaction},
             ticket);
    }
}

void Router::takeDiscordMessage(const platform::DiscordMessageRecord& message) {
    if (message.Reaction)
        return takeDiscordReaction(message);
    if (message.Event != platform::DiscordMessageEvent::Create)
        return takeDiscordChange(message);
    const DiscordShown shown = shownInTelegram(message, config_, config_.relayFormatting);
    log::Logf("[Bridge] Пересылка сообщения от discord ({}): {}", message.AuthorUsername,
              compositeText(shown.Text, shown.Media));
    const std::shared_ptr<const RouteTable> routes = table();
    const std::string source =
        message.ID.empty() ? uniqueKey("ds-noid") : discordMessageKey(message.ID);
    for (const Route* route : towardsTelegram(*routes, message.ChannelID)) {
        Lane& into = lane(telegramDestination(*routes, *route));
        DiscordShown routed = route->Formatting == config_.relayFormatting
                                  ? shown
                                  : shownInTelegram(message, config_, route->Formatting);
        DiscordMessageRelay composed{discordDescription("", message.ID, message.AuthorUsername),
                                     *route->Chat,
                                     std::move(routed.Text),
                                     message.AuthorUsername,
                                     std::move(routed.Media),
                                     {},
                                     std::nullopt,
                                     message.ChannelID};
        if (parts_.Map && !message.ID.empty())
            composed.Source = mapKey(source, into);
        if (route->Replies && !message.ReplyToID.empty())
            composed.Reply = ReplyQuote{mapKey(discordMessageKey(message.ReplyToID), into),
                                        message.ReplyToAuthor, message.ReplyToContent};
        push(into, source, "", std::move(composed), nullptr);
    }
}

void Router::takeDiscordChange(const platform::DiscordMessageRecord& message) {
    const std::shared_ptr<const RouteTable> routes = table();
    for (const Route* route : towardsTelegram(*routes, message.ChannelID)) {
        if (route->Edits)
            takeDiscordChange(message, *routes, *route);
    }
}

void Router::takeDiscordChange(const platform::DiscordMessageRecord& message,
                               const RouteTable& routes, const Route& route) {
    Lane& into = lane(telegramDestination(routes, route));
    const TelegramChatID chat = *route.Chat;
    if (message.Event == platform::DiscordMessageEvent::Delete) {
        if (!message.ID.empty()) {
            push(into, uniqueKey("ds-delete:" + message.ID), "",
                 DiscordDeletionRelay{fmt::format("deletion of Discord message {}", message.ID),
                                      chat, mapKey(discordMessageKey(message.ID), into)},
                 nullptr);
        }
        if (!message.DeletedIDs.empty()) {
            DiscordDeletionRelay bulk{
                fmt::format("deletion of {} Discord messages at once", message.DeletedIDs.size()),
                chat, ""};
            bulk.Bulk.reserve(message.DeletedIDs.size());
            for (const std::string& id : message.DeletedIDs)
                bulk.Bulk.push_back(mapKey(discordMessageKey(id), into));
            push(into, uniqueKey("ds-delete-bulk:" + message.DeletedIDs.front()), "",
                 std::move(bulk), nullptr);
        }
        return;
    }
    // An update without content (an embed unfurled, a pin) changes nothing relayed.
    if (!message.HasContent || message.ID.empty())
        return;
    DiscordShown shown = shownInTelegram(message, config_, route.Formatting);
    DiscordEditRelay relay{discordDescription("edit of ", message.ID, message.AuthorUsername),
                           chat,
                           std::move(shown.Text),
                           message.AuthorUsername,
                           std::move(shown.Media),
                           mapKey(discordMessageKey(message.ID), into),
                           std::nullopt,
                           message.ChannelID};
    if (route.Replies && !message.ReplyToID.empty())
        relay.Reply = ReplyQuote{mapKey(discordMessageKey(message.ReplyToID), into),
                                 message.ReplyToAuthor, message.ReplyToContent};
    push(into, uniqueKey("ds-edit:" + message.ID), "", std::move(relay), nullptr);
}

std::vector<const Route*> Router::towardsTelegram(const RouteTable& routes,
                                                  const std::string& channelID) const {
    if (!isPairTable(routes))
        return routes.ToTelegramFrom(channelID);
    // The pair's chat takes what the listener hands on, from its channel (or every channel
    // without DISCORD_CHANNEL_ID).
    std::vector<const Route*> to;
    for (const Route& route : routes.Routes()) {
        if (route.ToTelegram() && route.Chat)
            to.push_back(&route);
    }
    return to;
}

} // namespace velmora
