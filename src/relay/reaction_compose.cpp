// The router's composing of reactions (RELAY_REACTIONS): a reaction on a message the bridge
// relayed goes to the original as the bot's own reaction, in the original's outbox.
#include "src/relay/router.h"

#include "platform/base/log.h"
#include "platform/base/text.h"
#include "src/relay/reaction_emoji.h"
#include "src/relay/reply_target.h"
#include "src/relay/unique_key.h"

#include <fmt/core.h>

#include <algorithm>

namespace velmora {
namespace {

using Verdict = CrossReaction::Verdict;

// A reaction's identity in a Telegram list.
std::string identity(const platform::telegramReactionType& reaction) {
    return reaction.Type + ":" + reaction.Emoji + ":" + reaction.CustomEmojiID;
}

// The entries of list whose identity is not in other's.
std::vector<platform::telegramReactionType>
without(const std::vector<platform::telegramReactionType>& list,
        const std::vector<platform::telegramReactionType>& other) {
    std::vector<platform::telegramReactionType> out;
    for (const auto& reaction : list) {
        const bool kept = std::none_of(other.begin(), other.end(), [&](const auto& known) {
            return identity(known) == identity(reaction);
        });
        if (kept)
            out.push_back(reaction);
    }
    return out;
}

} // namespace

std::string Router::channelInto(const RouteTable& routes, std::int64_t chatID) const {
    if (isPairTable(routes))
        return config_.discordChannelID;
    // A copy in the chat came from a channel routed there: known when only one is.
    std::string channel;
    for (const Route& route : routes.Routes()) {
        if (!route.ToTelegram() || !route.Chat || route.Chat->Value() != chatID ||
            route.ChannelID == channel)
            continue;
        if (!channel.empty())
            return {};
        channel = route.ChannelID;
    }
    return channel;
}

void Router::queueDiscordReaction(const std::string& channelID, const std::string& messageID,
                                  const std::string& emoji, bool add, RelayTicketPtr ticket) {
    DiscordReactionRelay relay{fmt::format("reaction {} {} Discord message {}", text::Quote(emoji),
                                           add ? "added to" : "removed from", messageID),
                               channelID, messageID, emoji, add};
    const std::shared_ptr<const RouteTable> routes = table();
    const std::optional<Destination> where = channelDestination(*routes, channelID);
    if (!where)
        return;
    push(lane(*where), uniqueKey("tg-reaction-to:" + messageID), "", std::move(relay),
         std::move(ticket));
}

bool Router::takeTelegramReaction(const TelegramReactionChange& change,
                                  const RelayTicketPtr& ticket) {
    if (!config_.relayReactions || !parts_.Map)
        return false;
    auto found = parts_.Map->Lookup(telegramMessageKey(change.ChatID, change.MessageID));
    const std::string messageID =
        found && found->AsCopy ? discordID(found->Mapping.Source) : std::string();
    if (messageID.empty())
        return false; // a Telegram message of its own: the notice and the trigger, as always
    const std::string& target = found->Mapping.Source;
    const std::shared_ptr<const RouteTable> routes = table();
    const std::string channel = channelInto(*routes, change.ChatID);
    if (channel.empty()) {
        log::Logf("[Telegram] reaction on message {} in chat {} not relayed: the channel of "
                  "Discord message {} is not known ({})",
                  change.MessageID, change.ChatID, messageID,
                  isPairTable(*routes) ? "DISCORD_CHANNEL_ID is empty"
                                       : "more than one channel is routed to the chat");
        return true;
    }
    auto skipped = [&](const CrossReaction& cross) {
        if (cross.What == Verdict::Custom)
            log::Logf("[Telegram] reaction {} on message {} in chat {} skipped: a custom emoji "
                      "cannot be shown on Discord",
                      text::Quote(cross.Emoji), change.MessageID, change.ChatID);
        else
            log::Logf("[Telegram] reaction {} on message {} in chat {} skipped: Discord has no "
                      "such reaction",
                      text::Quote(cross.Emoji), change.MessageID, change.ChatID);
    };
    if (change.Totals) {
        std::vector<std::pair<std::string, std::int64_t>> totals;
        for (const auto& count : *change.Totals) {
            const CrossReaction cross = discordReactionFor(count.Type);
            if (cross.What == Verdict::Carried)
                totals.emplace_back(cross.Emoji, count.TotalCount);
        }
        const ReactionTally::TotalsChange totalsChange = onDiscord_.SetTotals(target, totals);
        for (const std::string& emoji : totalsChange.Vanished)
            queueDiscordReaction(channel, messageID, emoji, false, ticket);
        for (const std::string& emoji : totalsChange.Appeared)
            queueDiscordReaction(channel, messageID, emoji, true, ticket);
        return true;
    }
    // A message relayed as several holds a reaction of one person on each: each counts.
    const std::string actor = fmt::format("{}@{}", change.Actor, change.MessageID);
    for (const auto& removed : without(change.Old, change.New)) {
        const CrossReaction cross = discordReactionFor(removed);
        if (cross.What != Verdict::Carried)
            continue; // never added either
        const ReactionTally::Removal removal = onDiscord_.Remove(target, actor, cross.Emoji);
        if (!removal.Known) {
            log::Logf("[Telegram] removal of reaction {} on message {} in chat {} not relayed: "
                      "its adding was not seen (before the start), so others' may remain",
                      text::Quote(cross.Emoji), change.MessageID, change.ChatID);
        } else if (removal.Vanished) {
            queueDiscordReaction(channel, messageID, cross.Emoji, false, ticket);
        }
    }
    for (const auto& added : without(change.New, change.Old)) {
        const CrossReaction cross = discordReactionFor(added);
        if (cross.What != Verdict::Carried)
            skipped(cross);
        else if (onDiscord_.Add(target, actor, cross.Emoji))
            queueDiscordReaction(channel, messageID, cross.Emoji, true, ticket);
    }
    return true;
}

void Router::takeDiscordReaction(const platform::DiscordMessageRecord& message) {
    if (!config_.relayReactions || !parts_.Map || message.ID.empty())
        return;
    const platform::DiscordReaction& reaction = *message.Reaction;
    const bool added = message.Event == platform::DiscordMessageEvent::ReactionAdd;
    auto found = parts_.Map->Lookup(discordMessageKey(message.ID));
    const auto original =
        found && found->AsCopy ? telegramIDs(found->Mapping.Source) : std::nullopt;
    if (!original)
        return; // a post of its own, or one the map does not know: nothing to carry it to
    const auto [chatID, messageID] = *original;
    const auto chat = TelegramChatID::Parse(std::to_string(chatID));
    if (!chat)
        return;
    const std::string& target = found->Mapping.Source;
    const bool everyEmoji =
        reaction.Everyone && reaction.EmojiID.empty() && reaction.EmojiName.empty();
    const CrossReaction cross = everyEmoji
                                    ? CrossReaction{Verdict::Carried, ""}
                                    : telegramReactionFor(reaction.EmojiID, reaction.EmojiName);
    if (reaction.Everyone && cross.What != Verdict::Carried)
        return; // never set there
    if (cross.What == Verdict::Custom) {
        log::Logf("[Discord] reaction :{}: ({}) on message {} skipped: a custom emoji cannot be "
                  "shown on Telegram",
                  cross.Emoji, reaction.EmojiID, message.ID);
        return;
    }
    if (cross.What == Verdict::Disallowed) {
        log::Logf("[Discord] reaction {} on message {} skipped: Telegram does not allow it as a "
                  "reaction",
                  text::Quote(cross.Emoji), message.ID);
        return;
    }
    // A message relayed as several posts holds a reaction of one person on each: each counts.
    const std::string post = "@" + message.ID;
    const std::string actor = reaction.UserID + post;
    std::optional<std::string> shown;
    if (reaction.Everyone) {
        // Every reaction gone: none is left to show, whatever the tally knew.
        if (!onTelegram_.Clear(target, cross.Emoji, post) && everyEmoji)
            shown = "";
    } else if (added) {
        onTelegram_.Add(target, actor, cross.Emoji);
    } else if (!onTelegram_.Remove(target, actor, cross.Emoji).Known) {
        log::Logf("[Discord] removal of reaction {} on message {} not relayed: its adding was not "
                  "seen (before the start), so others' may remain",
                  text::Quote(cross.Emoji), message.ID);
        return;
    }
    // The bot has one reaction there: the one added last that somebody still has.
    if (!shown)
        shown = onTelegram_.TakeLatest(target);
    if (!shown)
        return;
    const std::string description =
        shown->empty() ? fmt::format("reaction taken away from Telegram message {} in chat {}",
                                     messageID, chatID)
                       : fmt::format("reaction {} set on Telegram message {} in chat {}",
                                     text::Quote(*shown), messageID, chatID);
    const std::shared_ptr<const RouteTable> routes = table();
    const std::optional<Destination> where = chatDestination(*routes, *chat);
    if (!where)
        return;
    push(lane(*where), uniqueKey("ds-reaction-to:" + target), "",
         TelegramReactionRelay{description, *chat, messageID, *shown}, nullptr);
}

} // namespace velmora
