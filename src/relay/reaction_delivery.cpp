// The reactions' deliveries: the bot's own reaction on the other side.
#include "src/relay/to_discord.h"
#include "src/relay/to_telegram.h"

#include "platform/base/log.h"

namespace velmora {

void ToDiscord::Deliver(const DiscordReactionRelay& relay) {
    if (Error error = parts_.Discord.ReactOnDiscord(relay.ChannelID, relay.MessageID, relay.Emoji,
                                                    relay.Add)) {
        log::Errorf("[Bridge] {} failed: {}", relay.Description, error.Text());
        return;
    }
    log::Logf("[Bridge] {}: done", relay.Description);
}

void ToTelegram::Deliver(const TelegramReactionRelay& relay) {
    // A chat may offer fewer reactions than Telegram does: then it answers REACTION_INVALID.
    if (Error error =
            parts_.Telegram.SetTelegramReaction(relay.Chat.Value(), relay.MessageID, relay.Emoji)) {
        log::Errorf("[Bridge] {} failed: {}", relay.Description, error.Text());
        return;
    }
    log::Logf("[Bridge] {}: done", relay.Description);
}

} // namespace velmora
