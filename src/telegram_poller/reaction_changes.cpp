// With RELAY_REACTIONS: the changes of reactions handed to the change handler.
#include "src/telegram_poller/telegram_poller.h"

#include "platform/base/log.h"

#include <fmt/core.h>

namespace velmora {

bool TelegramPoller::reactionChanged(const platform::telegramMessageReactionUpdated& reaction,
                                     std::int64_t updateID, const RelayTicketPtr& ticket) {
    const std::int64_t self = telegram_->BotUserID();
    // Telegram sends no updates for a bot's own reactions; should one come, it goes nowhere.
    if (reaction.User && self != 0 && reaction.User->ID == self) {
        log::Logf("[Telegram] the bot's own reaction on message {} in chat {} skipped",
                  reaction.MessageID, reaction.Chat.ID);
        return true;
    }
    if (!onReactionChange_)
        return false;
    TelegramReactionChange change;
    change.ChatID = reaction.Chat.ID;
    change.MessageID = reaction.MessageID;
    change.UpdateID = updateID;
    if (reaction.User)
        change.Actor = fmt::format("user:{}", reaction.User->ID);
    else if (reaction.ActorChat)
        change.Actor = fmt::format("chat:{}", reaction.ActorChat->ID);
    else
        change.Actor = "unknown";
    change.Old = reaction.OldReaction;
    change.New = reaction.NewReaction;
    return onReactionChange_(change, ticket);
}

void TelegramPoller::reactionTotals(const platform::telegramMessageReactionCountUpdated& counts,
                                    std::int64_t updateID, const RelayTicketPtr& ticket) {
    log::Logf("[Telegram][diag] message_reaction_count chat_id={} message_id={} reactions={}",
              counts.Chat.ID, counts.MessageID, counts.Reactions.size());
    if (!onReactionChange_)
        return;
    TelegramReactionChange change;
    change.ChatID = counts.Chat.ID;
    change.MessageID = counts.MessageID;
    change.UpdateID = updateID;
    change.Totals = counts.Reactions;
    (void)onReactionChange_(change, ticket);
}

} // namespace velmora
