#include "src/discord_sender/webhook_senders.h"

#include "platform/base/log.h"

namespace velmora {

WebhookSender* WebhookSenders::For(const std::string& channelID) {
    const std::lock_guard lock(mu_);
    if (auto found = senders_.find(channelID); found != senders_.end())
        return found->second.get();
    // Prepared under the lock: the first relay of each channel waits for it once, and no two
    // threads create a webhook in the same channel.
    std::unique_ptr<WebhookSender> sender = make_();
    if (Error error = sender->Prepare(channelID)) {
        log::Errorf("[Discord] no webhook in channel {}: {}; Telegram messages are posted there "
                    "by the bot as \"[TG] name: text\" (velmora --check tells what the bot lacks)",
                    channelID, error.Text());
        sender.reset();
    }
    return senders_.emplace(channelID, std::move(sender)).first->second.get();
}

bool WebhookSenders::Owns(std::string_view webhookID) const {
    if (webhookID.empty())
        return false;
    const std::lock_guard lock(mu_);
    for (const auto& [channel, sender] : senders_) {
        if (sender && sender->WebhookID() == webhookID)
            return true;
    }
    return false;
}

} // namespace velmora
