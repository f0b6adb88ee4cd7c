#pragma once

#include "platform/discord/gateway/discord_gateway.h"
#include "platform/metrics/metrics.h"
#include "platform/state/state_store.h"
#include "src/backlog/stored_backlog.h"
#include "src/cache/message_cache.h"
#include "src/delivery/conversation.h"
#include "src/delivery/outbox.h"
#include "src/delivery/ports.h"
#include "src/delivery/relay_ticket.h"
#include "src/delivery/telegram_chat_id.h"
#include "src/discord_sender/webhook_sender.h"
#include "src/message_map/message_map.h"
#include "src/relay/reaction_tally.h"
#include "src/relay/relay.h"
#include "src/relay/relay_tracker.h"
#include "src/relay/to_discord.h"
#include "src/relay/to_telegram.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct RouterConfig {
    std::optional<TelegramChatID> telegramChat; // none: Discord messages go nowhere
    std::string discordChannelID;
    std::string discordReactionChannelID;
    std::string telegramDuplicateReactionEmoji; // as configured, trimmed
    std::string normalizedDuplicateReaction;
    bool relayEdits = false;   // RELAY_EDITS
    bool relayReplies = false; // RELAY_REPLIES
    // RELAY_FORMATTING: Telegram texts come as Discord markdown (the head and the notes are
    // escaped to match), Discord texts go to Telegram as entities.
    bool relayFormatting = false;
    // RELAY_STICKERS: Discord stickers go as their pictures, fetched from discordMediaUrl.
    bool relayStickers = false;
    std::string discordMediaUrl;
    // RELAY_REACTIONS (with the map): reactions to relayed messages go on as reactions.
    bool relayReactions = false;
};

// The destinations' outboxes.
struct Outboxes {
    Outbox& Main;     // the main Discord channel
    Outbox& Reaction; // the reaction channel
    Outbox& Telegram; // the Telegram chat
};

// What the router needs of the rest of the bridge.
struct RouterParts {
    MediaFetching& Media;
    DiscordPosting& Discord;
    TelegramSending& Telegram;
    platform::Metrics& Metrics;
    MessageCache& Cache;
    RelayTracker& Tracker;
    // Set: every relay is written there before it is queued (and its source confirmed) and
    // removed once delivered or logged as lost, so it outlives a crash or a restart; so is how
    // many pieces of it went.
    platform::StateStore* State = nullptr;
    // Set (DISCORD_WEBHOOK): Telegram messages go to the main channel through it.
    WebhookSender* Webhook = nullptr;
    // Set while RELAY_EDITS, RELAY_REPLIES or RELAY_REACTIONS is on: what each relayed message
    // became.
    MessageMap* Map = nullptr;
};

// Decides where each message and reaction goes: composes each source event into its relay on
// the listener's thread (compose.cpp) and puts it in its destination's outbox (router.cpp),
// which has ToDiscord or ToTelegram prepare and deliver it; the listeners never wait for a
// delivery (only for room in a full outbox). Immutable after construction apart from the cache
// and the stored backlogs, which guard themselves, so every operation is safe to call from
// several tasks at once.
class Router {
public:
    Router(RouterParts parts, Outboxes outboxes, RouterConfig config);
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // A Telegram message, new (cached, then queued for the main channel) or edited (its posts
    // edited to match, with RELAY_EDITS). ticket: the source update's, held until the relay is
    // done.
    void takeTelegramMessage(const TelegramIncoming& message, RelayTicketPtr ticket = {});
    // The notice to the main channel, and for the trigger the cached message to the reaction
    // channel, each in its outbox. updateID and index (the reaction's place among those the
    // update added) make the posts' nonces.
    void onReactionAdded(std::int64_t chatID, std::int64_t messageID, const std::string& reaction,
                         std::int64_t updateID = 0, std::size_t index = 0,
                         RelayTicketPtr ticket = {});
    // A Discord message accepted by the listener, new, or edited or deleted (with RELAY_EDITS),
    // queued for the Telegram chat. The catch-up notes what the main channel took in. Its id
    // keeps it to one relay while it waits.
    void takeDiscordMessage(const platform::DiscordMessageRecord& message);
    // With RELAY_REACTIONS: a change of reactions on a Telegram message that relays a Discord
    // one goes to that message as the bot's reaction (true); false for any other message, whose
    // added reactions take onReactionAdded's way.
    bool takeTelegramReaction(const TelegramReactionChange& change,
                              const RelayTicketPtr& ticket = {});

    // With a state file: the relays it holds go into their outboxes, oldest first, before any
    // new one, fed as room frees (see StoredBacklog): this does not wait for them. Returns how
    // many.
    std::size_t resumeStoredRelays();
    // True once every stored relay of the start is in its outbox (for tests).
    bool storedRelaysQueued(std::chrono::steady_clock::time_point deadline);
    // A stop: no more stored relays go into the outboxes; they wait for the next start.
    void stopFeeding();
    // Each outbox's backlog for the metrics, named as in the state file; with a state file
    // the relays waiting there (their age counts from their receipt, across restarts).
    std::vector<platform::OutboxGauge> outboxGauges() const;

private:
    // With a state file, in the relay's own commit: cache, the Telegram message cached.
    void push(Outbox& outbox, const std::string& sourceKey, const std::string& nonce, Relay relay,
              RelayTicketPtr ticket, const platform::MessageToCache* cache = nullptr);
    // False when the outbox was closed first. delivered: its pieces that went before.
    bool enqueue(Outbox& outbox, Relay relay, std::optional<std::int64_t> stored,
                 std::size_t delivered, RelayTicketPtr ticket);
    // A relay of the file back in its outbox; false when the outbox was closed first.
    bool load(Outbox& outbox, const platform::OutboxRelay& row);
    StoredBacklog* backlogOf(const Outbox& outbox) const;
    const std::string& destinationOf(const Outbox& outbox) const;
    // The Telegram message cached as taken in; with a state file, returned to go with its
    // relay's commit instead.
    std::optional<platform::MessageToCache> cacheTelegramMessage(const TelegramIncoming& message);
    void takeTelegramEdit(const TelegramIncoming& message, RelayTicketPtr ticket);
    void takeDiscordChange(const platform::DiscordMessageRecord& message);
    // A Discord reaction on a post that relays a Telegram message: the bot's reaction there.
    void takeDiscordReaction(const platform::DiscordMessageRecord& message);
    void queueDiscordReaction(const std::string& channelID, const std::string& messageID,
                              const std::string& emoji, bool add, RelayTicketPtr ticket);

    // The relay's two stages, by its kind: its files fetched ahead, then its delivery.
    PreparedMedia prepare(const Relay& relay);
    void deliver(const Relay& relay, PreparedMedia media, PieceProgress& progress);

    RouterParts parts_;
    Outboxes outboxes_;
    const RouterConfig config_;
    ToDiscord toDiscord_;
    ToTelegram toTelegram_;
    // With a state file: main, reaction, Telegram.
    std::array<std::unique_ptr<StoredBacklog>, 3> backlogs_;
    // With RELAY_REACTIONS: Discord users' reactions on relayed Telegram messages, and Telegram
    // users' on relayed Discord ones.
    ReactionTally onTelegram_;
    ReactionTally onDiscord_;
};

} // namespace velmora
