#pragma once

#include "src/discord_sender/webhook_sender.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace velmora {

// The webhooks of the channels whose routes post through one (webhook=on), each found or made
// the first time a relay to its channel needs it. A channel whose webhook cannot be prepared is
// posted to by the bot for the rest of the run, as the pair's channel is after a failed start,
// with one line. Safe for concurrent use.
class WebhookSenders {
public:
    using Make = std::function<std::unique_ptr<WebhookSender>()>;
    explicit WebhookSenders(Make make) : make_(std::move(make)) {}

    // The channel's webhook, prepared; null when it cannot be.
    WebhookSender* For(const std::string& channelID);
    // True when the id is one of the webhooks prepared: its posts are the bridge's own.
    bool Owns(std::string_view webhookID) const;

private:
    const Make make_;
    mutable std::mutex mu_;
    std::map<std::string, std::unique_ptr<WebhookSender>, std::less<>> senders_; // null: failed
};

} // namespace velmora
