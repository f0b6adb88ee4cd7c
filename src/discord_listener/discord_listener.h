#pragma once

#include "platform/discord/discord_rest.h"
#include "platform/discord/gateway/discord_gateway.h"
#include "src/delivery/own_deletions.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Each Discord message the listener accepts, new, edited or deleted, its text named as relayed.
using DiscordForward = std::function<void(const platform::DiscordMessageRecord&)>;

class GuildDirectory;

// A Discord message's text as relayed: as sent, or with names (not null) its mentions, emoji and
// timestamps as people read them. A text naming a channel or role may wait, once after the start,
// for the guilds' names (GuildDirectory::AwaitFirstGuild).
std::string discordRelayText(const platform::DiscordMessageRecord& message, GuildDirectory* names);

// Filters one message event and hands it to forward: bot authors, posts of the bridge's own
// webhook (ownWebhookID, when set) and other channels (when channelID is set) are dropped;
// attachment URLs keep their order; a new message that shows nothing (discordNotShown) is
// dropped with a line. With names, the text goes with its mentions, emoji and
// timestamps as people read them (the log line keeps the text as sent). With changes the edits
// (filtered the same way) and deletions (of the channel) go on too, but the echoes of the
// bridge's own deletions (in ownDeletions, when set); without, they are dropped. Reactions (of
// the channel) go on as they come: the gateway asks for them only with RELAY_REACTIONS.
void handleDiscordMessage(const std::string& channelID, const DiscordForward& forward,
                          const platform::DiscordMessageRecord& message,
                          const std::string& ownWebhookID = {}, GuildDirectory* names = nullptr,
                          bool changes = false, OwnDeletions* ownDeletions = nullptr);

// The Discord side: the gateway session and its message handler, which hands each accepted
// message to forward (which only queues a relay) in the order the gateway delivered them.
class DiscordCatchup;
struct CatchupSettings;

class DiscordListener {
public:
    // mentionsAsNames: keep the guilds' channel and role names from the gateway, and relay
    // mentions, emoji and timestamps as names (see handleDiscordMessage).
    DiscordListener(std::shared_ptr<platform::DiscordRest> discord, std::string authorization,
                    bool mentionsAsNames = false);
    ~DiscordListener();
    DiscordListener(const DiscordListener&) = delete;
    DiscordListener& operator=(const DiscordListener&) = delete;

    // Registers the message handler and opens the gateway; returns after the first attempt.
    // The observer's hooks (metrics) run on the gateway's thread.
    // With catchup, the main channel is read back after every new session (see DiscordCatchup).
    // With changes the gateway hands on edits and deletions (see handleDiscordMessage).
    // With reactions the gateway hands on reactions added and removed in the channel too.
    void Start(const std::string& channelID, DiscordForward forward,
               platform::GatewayObserver observer = {}, const CatchupSettings* catchup = nullptr,
               bool changes = false, bool reactions = false);
    // Closes the gateway session (no new events) and waits until the deadline for the handler
    // of events already received. Returns whether it finished.
    bool Stop(std::chrono::steady_clock::time_point deadline);
    // The bridge's own webhook, whose posts are never relayed back: currentID gives its id as
    // it is now (it changes when the webhook is made again). Call before Start.
    void IgnoreWebhook(std::function<std::string()> currentID) {
        ownWebhookID_ = std::move(currentID);
    }
    // The webhooks the routes post through, whose posts are never relayed back either: own
    // tells whether an id is one of them as they are now. Call before Start.
    void IgnoreWebhooks(std::function<bool(std::string_view)> own) {
        ownWebhooks_ = std::move(own);
    }
    // With routes: the channels listened to, as the table in force has them (a reload changes
    // them); Start's channel is then not used to filter. Call before Start.
    void ListenTo(std::function<bool(const std::string&)> listened) {
        listened_ = std::move(listened);
    }
    // The bridge's own deletions, whose events are not handed on. Call before Start.
    void IgnoreOwnDeletions(std::shared_ptr<OwnDeletions> deletions) {
        ownDeletions_ = std::move(deletions);
    }
    // Whether the gateway session is identified or resumed and its connection open.
    bool SessionReady() const;

private:
    const std::shared_ptr<platform::DiscordRest> discord_;
    const std::string discordAuthorization_;
    const bool mentionsAsNames_;
    std::function<std::string()> ownWebhookID_;
    std::function<bool(std::string_view)> ownWebhooks_;
    std::function<bool(const std::string&)> listened_;
    std::shared_ptr<OwnDeletions> ownDeletions_;
    std::unique_ptr<GuildDirectory> names_; // outlives the gateway, whose threads use it
    void readBack(const CatchupSettings& catchup, const DiscordForward& handle,
                  platform::DiscordGateway::MessageHandler& handler,
                  platform::GatewayObserver& observer);
    void stopCatchups();

    // By channel, never removed; they outlive the gateway, whose threads call them.
    std::mutex catchupsMu_;
    std::map<std::string, std::unique_ptr<DiscordCatchup>, std::less<>> catchups_; // catchupsMu_
    std::unique_ptr<platform::DiscordGateway> gateway_;
};

} // namespace velmora
