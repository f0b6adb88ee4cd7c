#pragma once

#include "platform/discord/gateway/discord_gateway.h"
#include "platform/metrics/metrics.h"
#include "platform/state/state_store.h"
#include "src/app/message_cache.h"
#include "src/app/message_map.h"
#include "src/app/relay_tracker.h"
#include "src/app/stored_backlog.h"
#include "src/delivery/conversation.h"
#include "src/delivery/media_item.h"
#include "src/delivery/outbox.h"
#include "src/delivery/ports.h"
#include "src/delivery/relay_ticket.h"
#include "src/discord_sender/webhook_sender.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct RouterConfig {
    std::string telegramChatID;
    std::string discordChannelID;
    std::string discordReactionChannelID;
    std::string telegramDuplicateReactionEmoji; // as configured, trimmed
    std::string normalizedDuplicateReaction;
    bool relayEdits = false;   // RELAY_EDITS
    bool relayReplies = false; // RELAY_REPLIES
    // RELAY_FORMATTING: Telegram texts come as Discord markdown (the head and the notes are
    // escaped to match), Discord texts go to Telegram as entities.
    bool relayFormatting = false;
};

// The text, then the media URLs on lines of their own (a line feed before them only when the
// text is not empty).
std::string compositeText(const std::string& text, const std::vector<std::string>& media);

// How a relay of a Discord message is named in the log (an abandoned one at a stop, say):
// "<what>Discord message <id> from <sender>", the id left out when the event carried none.
std::string discordDescription(std::string_view what, const std::string& messageID,
                               const std::string& sender);

// A signed 64-bit decimal: optional sign, one or more digits, nothing else, in range.
std::optional<std::int64_t> parseChatID(std::string_view value);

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
    // removed once delivered or logged as lost, so it outlives a crash or a restart.
    platform::StateStore* State = nullptr;
    // Set (DISCORD_WEBHOOK): Telegram messages go to the main channel through it, under their
    // senders' names; notices and re-posts stay the bot's.
    WebhookSender* Webhook = nullptr;
    // Set while RELAY_EDITS or RELAY_REPLIES is on: what each relayed message became.
    MessageMap* Map = nullptr;
};

// Decides where each message and reaction goes: composes each relay on the listener's thread and
// puts it in its destination's outbox, which delivers it; the listeners never wait for a delivery
// (only for room in a full outbox). Immutable after construction apart from the cache and the
// stored backlogs, which guard themselves, so every operation is safe to call from several tasks
// at once.
class Router {
public:
    Router(RouterParts parts, Outboxes outboxes, RouterConfig config);
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // A message from "telegram" (cached, then queued for the main channel) or "discord" (queued
    // for the Telegram chat). ticket: the source update's, held until the relay is done.
    void forward(const std::string& text, const std::string& from, const std::string& sender,
                 const std::vector<MediaItem>& media, std::int64_t messageID,
                 std::int64_t sourceChatID, RelayTicketPtr ticket = {});
    // The notice to the main channel, and for the trigger the cached message to the reaction
    // channel, each in its outbox. updateID and index (the reaction's place among those the
    // update added) make the posts' nonces.
    void onReactionAdded(std::int64_t chatID, std::int64_t messageID, const std::string& reaction,
                         std::int64_t updateID = 0, std::size_t index = 0,
                         RelayTicketPtr ticket = {});
    // A Telegram message is coming (a poll brought updates): the main channel's outbox gets
    // ready for it while it is decoded (Outbox::Expect).
    void expectFromTelegram();
    // A Discord message for the Telegram chat; its id (empty when unknown) keeps a message
    // taken in twice (the gateway and a catch-up, or a restart) to one relay while it waits.
    void forwardFromDiscord(const std::string& text, const std::string& sender,
                            const std::vector<std::string>& media,
                            const std::string& discordMessageID);
    // With RELAY_EDITS or RELAY_REPLIES: a Telegram message, new (as forward, its posts then
    // mapped) or edited (its posts edited to match), queued for the main channel.
    void forwardTelegramThread(const TelegramIncoming& message, RelayTicketPtr ticket = {});
    // The same for a Discord message, new, edited or deleted, queued for the Telegram chat.
    void forwardDiscordThread(const platform::DiscordMessageCreate& message);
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

    // How a Telegram message went to a Discord channel.
    struct DiscordOutcome {
        Error Failure;     // the post could not be made (logged by the caller)
        std::string Named; // set when the post went without (some of) its files, naming why
    };
    // Delivers now, on the calling thread: the post with its files (a Telegram file's link asked
    // for now); files that cannot be fetched or are refused are named in the text instead. author:
    // who posts it, without the
    // "[TG] name: " head (the webhook); the bot, with the head, when null. thread: the reply and
    // the posts made; head: a line put before the "[TG] " prefix (a quote).
    DiscordOutcome
    sendTelegramMessageToDiscord(const std::string& channelID, const std::string& sender,
                                 const std::string& text, const std::vector<MediaItem>& media,
                                 const std::string& nonce, DiscordPosting* author = nullptr,
                                 DiscordThread* thread = nullptr, const std::string& head = {});
    // Delivers a Discord message to the Telegram chat now, on the calling thread; thread and
    // head as above.
    void forwardToTelegram(std::int64_t chatID, const std::string& text, const std::string& sender,
                           const std::vector<std::string>& media, TelegramThread* thread = nullptr,
                           const std::string& head = {});

private:
    // A relay as fields: its kind ("m" message, "n" notice, "d" duplicate, "t" towards
    // Telegram), its description, then what that kind needs. What the state file keeps.
    using RelayFields = std::vector<std::string>;
    // With a state file, in the relay's own commit: cache, the Telegram message cached; note,
    // the Discord message noted as taken in.
    void push(Outbox& outbox, const std::string& sourceKey, const std::string& nonce,
              RelayFields relay, RelayTicketPtr ticket,
              const platform::MessageToCache* cache = nullptr,
              const platform::DiscordNote* note = nullptr);
    // False when the outbox was closed first.
    bool enqueue(Outbox& outbox, RelayFields relay, std::optional<std::int64_t> stored,
                 RelayTicketPtr ticket);
    // A relay of the file back in its outbox; false when the outbox was closed first.
    bool load(Outbox& outbox, const platform::OutboxRelay& row);
    StoredBacklog* backlogOf(const Outbox& outbox) const;
    // With a state file, for a message of the main channel: its id, noted with its relay.
    std::optional<platform::DiscordNote> noteOf(const std::string& discordMessageID) const;
    void deliver(const RelayFields& relay);
    // The relays of the conversation features (router_threads.cpp); false for another kind.
    bool deliverThread(const RelayFields& relay);
    void deliverTelegramMessage(const RelayFields& relay);
    void deliverTelegramEdit(const RelayFields& relay);
    void deliverDiscordMessage(const RelayFields& relay);
    void deliverDiscordEdit(const RelayFields& relay);
    void deliverDiscordDeletion(const RelayFields& relay);
    // Deletes the Telegram copies of one relayed message, a line saying how many went.
    void deleteTelegramCopies(const std::string& what, const MessageMapping& mapping);
    // Where a reply goes on the other side: the message to answer there, or the quote line
    // that heads the text when the map knows no copy of the original.
    struct ReplyTarget {
        std::string Discord;       // a Discord message id to answer
        std::int64_t Telegram = 0; // a Telegram message id (in the configured chat) to answer
        std::string Head;          // "> Name: start…\n", or empty
    };
    // answerable false: the poster cannot answer a message (the webhook), so it quotes.
    // The line of a Telegram message's post to the main channel that failed or went naming
    // its files.
    static void logMainPost(const DiscordOutcome& outcome);
    ReplyTarget replyTarget(const std::string& key, const std::string& sender,
                            const std::string& text, bool towardsDiscord,
                            bool answerable = true) const;
    // The items with their Telegram files' links asked for (getFile); one whose link cannot be
    // had keeps the reason as its Problem, one too large for Discord is left to be named so.
    std::vector<MediaItem> withLinks(std::vector<MediaItem> media);
    const std::string& destinationOf(const Outbox& outbox) const;
    // The outbox name of a Discord channel relays go to, for the status page.
    const std::string& destinationOf(const std::string& discordChannelID) const;

    RouterParts parts_;
    Outboxes outboxes_;
    const RouterConfig config_;
    // With a state file: main, reaction, Telegram.
    std::array<std::unique_ptr<StoredBacklog>, 3> backlogs_;
};

} // namespace velmora
