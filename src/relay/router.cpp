// The router's queueing: relays into their outboxes (through the state file when there is one),
// and each relay's two stages at its turn.
#include "src/relay/router.h"

#include "platform/base/log.h"
#include "src/relay/outcomes.h"
#include "src/relay/relay_codec.h"
#include "src/relay/reply_target.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

namespace velmora {
namespace {

template <typename... Kinds> struct Overloaded : Kinds... { using Kinds::operator()...; };
template <typename... Kinds> Overloaded(Kinds...) -> Overloaded<Kinds...>;

// An edit that waits is replaced by a later edit of the same message: only the latest text
// goes, and the stored row of the one replaced goes with it.
void mergeWaitingEdits(Outbox::Relay& queued, const Relay& relay, platform::StateStore* state,
                       std::optional<std::int64_t> stored) {
    if (const auto* edit = std::get_if<TelegramEditRelay>(&relay))
        queued.MergeKey = "telegram-edit " + edit->Source;
    else if (const auto* change = std::get_if<DiscordEditRelay>(&relay))
        queued.MergeKey = "discord-edit " + change->Source;
    else
        return;
    queued.Replaced = [state, stored, description = queued.Description] {
        log::Logf("[Bridge] {} not sent: a later edit of the message takes its place", description);
        if (!state || !stored)
            return;
        if (auto removed = state->Remove(*stored); !removed)
            log::Errorf("[State] {} was replaced by a later edit but stays in the state file: {}",
                        description, removed.error().Text());
    };
}

// The table of today's pair: every chat to the main channel, that channel to the chat.
RouteTable pairTable(const RouterConfig& config, bool webhook) {
    std::vector<Route> routes;
    Route toDiscord;
    toDiscord.ChannelID = config.discordChannelID;
    toDiscord.Direction = RouteDirection::ToDiscord;
    toDiscord.ReactionChannelID = config.discordReactionChannelID;
    toDiscord.Trigger = config.telegramDuplicateReactionEmoji;
    toDiscord.Webhook = webhook;
    toDiscord.Edits = config.relayEdits;
    toDiscord.Replies = config.relayReplies;
    toDiscord.Formatting = config.relayFormatting;
    routes.push_back(toDiscord);
    if (config.telegramChat) {
        Route toTelegram = toDiscord;
        toTelegram.Chat = config.telegramChat;
        toTelegram.Direction = RouteDirection::ToTelegram;
        routes.push_back(std::move(toTelegram));
    }
    return RouteTable(std::move(routes));
}

} // namespace

Router::Router(RouterParts parts, Outboxes outboxes, RouterConfig config)
    : parts_(std::move(parts)), config_(std::move(config)) {
    pair_ = std::make_unique<CurrentRoutes>(
        std::make_shared<const RouteTable>(pairTable(config_, parts_.Webhook != nullptr)));
    parts_.Routes = pair_.get();
    const std::shared_ptr<const RouteTable> pair = parts_.Routes->Get();
    const std::lock_guard lock(lanesMu_);
    for (auto [name, outbox] : {std::pair{&kMainChannelDestination, &outboxes.Main},
                                std::pair{&kReactionChannelDestination, &outboxes.Reaction},
                                std::pair{&kTelegramChatDestination, &outboxes.Telegram}}) {
        (void)laneLocked(*destinationNamed(*pair, *name), outbox);
    }
    laneTable_ = pair;
}

Router::Router(RouterParts parts, OutboxMaker makeOutbox, RouterConfig config)
    : parts_(std::move(parts)), config_(std::move(config)), makeOutbox_(std::move(makeOutbox)) {
    if (!parts_.Routes) {
        pair_ = std::make_unique<CurrentRoutes>(
            std::make_shared<const RouteTable>(pairTable(config_, parts_.Webhook != nullptr)));
        parts_.Routes = pair_.get();
    }
    (void)table();
}

Router::~Router() {
    stopFeeding();
    std::vector<std::unique_ptr<StoredBacklog>> backlogs;
    {
        const std::lock_guard lock(lanesMu_);
        for (auto& lane : lanes_)
            backlogs.push_back(std::move(lane->Backlog));
    }
    backlogs.clear(); // their feeds end before the outboxes they feed
}

std::shared_ptr<const RouteTable> Router::table() {
    std::shared_ptr<const RouteTable> current = parts_.Routes->Get();
    const std::lock_guard lock(lanesMu_);
    if (current != laneTable_) {
        addLanesLocked(*current);
        laneTable_ = current;
    }
    return current;
}

void Router::addLanesLocked(const RouteTable& routes) {
    // The pair's three are there from the start, as they always were (its gauges name all
    // three); a route's are made by its first relay, so that idle routes cost nothing.
    if (!isPairTable(routes))
        return;
    for (const std::string* name :
         {&kMainChannelDestination, &kReactionChannelDestination, &kTelegramChatDestination})
        (void)laneLocked(*destinationNamed(routes, *name), nullptr);
}

Router::Lane& Router::lane(const Destination& where) {
    const std::lock_guard lock(lanesMu_);
    return laneLocked(where, nullptr);
}

Router::Lane& Router::laneLocked(const Destination& where, Outbox* given) {
    for (auto& lane : lanes_) {
        if (lane->Where.Name == where.Name)
            return *lane;
    }
    auto made = std::make_unique<Lane>();
    made->Where = where;
    if (given) {
        made->Box = given;
    } else {
        made->Owned = makeOutbox_ ? makeOutbox_(where) : std::make_unique<Outbox>(where.Name);
        made->Box = made->Owned.get();
    }
    Lane* lane = made.get();
    if (parts_.State) {
        lane->Backlog = std::make_unique<StoredBacklog>(
            *parts_.State, where.Name,
            [this, lane](const platform::OutboxRelay& row) { return load(*lane, row); });
        // One made after the start's feed (a reload's new route): what waits for it goes first.
        if (resumed_ && !stopped_)
            (void)lane->Backlog->Start();
    }
    lanes_.push_back(std::move(made));
    return *lane;
}

const Route* Router::routeOf(const RouteTable& routes, std::int64_t chatID,
                             const std::string& channelID) const {
    for (const Route& route : routes.Routes()) {
        const bool chatMatches = route.Chat ? route.Chat->Value() == chatID : true;
        if (chatMatches && route.ChannelID == channelID)
            return &route;
    }
    return nullptr;
}

std::optional<bool> Router::repostFormatting(const RouteTable& routes, std::int64_t chatID,
                                             const std::string& channelID) const {
    if (isPairTable(routes))
        return std::nullopt;
    for (const Route& route : routes.Routes()) {
        const bool chatMatches = route.Chat ? route.Chat->Value() == chatID : true;
        if (chatMatches && route.ToDiscord() && route.ReactionChannelID == channelID)
            return route.Formatting;
    }
    return std::nullopt;
}

std::string Router::mapKey(const std::string& key, const Lane& lane) const {
    // The pair's keys stay as they were, so a pair's state file reads as before.
    if (key.empty() || isPairDestination(lane.Where))
        return key;
    return key + std::string(kMapKeyDestination) + lane.Where.Name;
}

void Router::noteUnrouted(std::int64_t chatID) {
    const auto now = parts_.Now();
    {
        const std::lock_guard lock(unroutedMu_);
        // Bounded however many chats the bot is added to: those not heard from within the hour
        // are forgotten.
        if (unrouted_.size() >= 4096)
            std::erase_if(unrouted_, [&](const auto& seen) {
                return now - seen.second >= std::chrono::hours(1);
            });
        auto [at, added] = unrouted_.try_emplace(chatID, now);
        if (!added) {
            if (now - at->second < std::chrono::hours(1))
                return;
            at->second = now;
        }
    }
    log::Logf("[Telegram] chat {} has no route; not relayed", chatID);
}

void Router::push(Lane& lane, const std::string& sourceKey, const std::string& nonce, Relay relay,
                  RelayTicketPtr ticket, const platform::MessageToCache* cache) {
    Outbox& outbox = *lane.Box;
    std::optional<std::int64_t> stored;
    if (parts_.State) {
        StoredBacklog& backlog = *lane.Backlog;
        platform::OutboxRelay row;
        row.Destination = lane.Where.Name;
        row.SourceKey = sourceKey;
        row.Nonce = nonce;
        row.Payload = encodeRelay(relay);
        auto held = backlog.Hold();
        auto appended = parts_.State->Append(row, cache);
        if (!appended) {
            // A full disk, say: the relay still goes, and its source waits for it as without a
            // state file, so a crash before the delivery brings it back.
            log::Errorf("[State] {} not stored: {}; it waits in memory, its update is confirmed "
                        "once it is delivered",
                        descriptionOf(relay), appended.error().Text());
            if (cache) {
                // Its cache entry on its own: a later trigger reaction may still find it.
                held.unlock();
                std::vector<MediaItem> media;
                for (const std::string& packed : cache->Message.Media)
                    media.push_back(unpackMediaItem(packed));
                parts_.Cache.Store(cacheKey(cache->ChatID, cache->MessageID),
                                   {cache->Message.Text, cache->Message.Sender, std::move(media)});
                held.lock();
            }
            if (backlog.Feeding()) {
                backlog.Keep(
                    [this, &lane, relay = std::move(relay), ticket = std::move(ticket)]() mutable {
                        (void)enqueue(lane, std::move(relay), std::nullopt, 0, std::move(ticket));
                    });
                return;
            }
        } else if (!appended->Added) {
            // Taken in again (an update handed out again after a restart): the stored one goes.
            log::Logf("[State] {} is waiting in the state file already; not queued again",
                      descriptionOf(relay));
            return;
        } else if (backlog.Feeding()) {
            return; // stored: the feed puts it in the outbox after those stored before it
        } else if (outbox.Queued() >= StoredBacklog::kInMemory) {
            // Stored, so nobody need wait for room (a long outage waits on disk, its sources
            // confirmed): the feed takes it and those after it as room frees.
            backlog.FeedAfterQueued();
            return;
        } else {
            stored = appended->Sequence;
            backlog.Queued(*stored);
            ticket.reset(); // on disk: its source may be confirmed now
        }
    }
    (void)enqueue(lane, std::move(relay), stored, 0, std::move(ticket));
}

bool Router::enqueue(Lane& lane, Relay relay, std::optional<std::int64_t> stored,
                     std::size_t delivered, RelayTicketPtr ticket) {
    // One relay from its push to its end: delivered, logged as lost, or abandoned by a stop.
    struct Pending {
        Relay Kind;
        PieceProgress Progress;
        RelayTracker::Relay Tracked; // counted in flight until it goes
        Pending(Relay relay, PieceProgress progress, RelayTracker& tracker)
            : Kind(std::move(relay)), Progress(std::move(progress)),
              Tracked(tracker, descriptionOf(Kind)) {}
    };
    PieceProgress::Record record;
    if (parts_.State && stored) {
        // Before the next piece goes: a crash then repeats at most the one in flight.
        record = [state = parts_.State, sequence = *stored,
                  description = descriptionOf(relay)](std::size_t pieces) {
            if (Error error = state->RecordPieces(sequence, pieces))
                log::Errorf("[State] {}: {}; after a restart its pieces may go again", description,
                            error.Text());
        };
    }
    auto pending = std::make_shared<Pending>(
        std::move(relay), PieceProgress(delivered, std::move(record)), parts_.Tracker);
    // A repeat of a Discord post after a crash is harmless (its nonce), so its removal may
    // ride with a later commit; one towards Telegram would arrive twice, so it goes at once.
    const bool repeatHarmless = !lane.Where.Telegram;
    const ToDiscord expecter({parts_.Media, parts_.Discord, parts_.Telegram, parts_.Metrics}, {});
    Outbox::Relay queued;
    queued.Description = descriptionOf(pending->Kind);
    // A relay with media is prepared (its files fetched) ahead of its turn, within the outbox's
    // window; one whose files are all named rather than fetched still prepares their notes.
    auto expect = [&](ToDiscord::Expected expected) {
        queued.ExpectedFiles = expected.Files;
        queued.ExpectedBytes = expected.Bytes;
    };
    bool media = false;
    std::visit(Overloaded{
                   [&](const TelegramMessageRelay& r) {
                       media = !r.Media.empty();
                       expect(expecter.Expect(r.Media));
                   },
                   [&](const DuplicateRelay& r) {
                       media = !r.Media.empty();
                       expect(expecter.Expect(r.Media));
                   },
                   [&](const DiscordMessageRelay& r) {
                       media = !r.Media.empty();
                       queued.ExpectedFiles = r.Media.size();
                   },
                   [](const auto&) {},
               },
               pending->Kind);
    mergeWaitingEdits(queued, pending->Kind, parts_.State, stored);
    if (media)
        queued.Prepare = [this, pending] { return prepare(pending->Kind); };
    queued.Deliver = [this, &lane, pending, stored, repeatHarmless](PreparedMedia prepared) {
        // Delivered or logged as lost, even by an exception: either way it is done with.
        struct Forget {
            platform::StateStore* state;
            std::optional<std::int64_t> sequence;
            bool soon;
            const std::string& description;
            const RelayTracker::Relay& tracked;
            ~Forget() {
                // One a stop gave up on (its transfers and waits cut) stays for the next start.
                if (!state || !sequence || tracked.GivenUp())
                    return;
                if (soon) {
                    state->RemoveSoon(*sequence);
                } else if (auto removed = state->Remove(*sequence); !removed) {
                    log::Errorf("[State] {} is done but stays in the state file: {}; it is "
                                "removed with the next write that succeeds",
                                description, removed.error().Text());
                }
            }
        } forget{parts_.State, stored, repeatHarmless, descriptionOf(pending->Kind),
                 pending->Tracked};
        deliver(lane, pending->Kind, std::move(prepared), pending->Progress);
    };
    queued.Ticket = std::move(ticket);
    return lane.Box->Push(std::move(queued));
}

bool Router::load(Lane& lane, const platform::OutboxRelay& row) {
    auto relay = decodeRelay(row.Payload);
    if (!relay) {
        log::Errorf("[State] a relay waiting for the {} cannot be read; dropped", lane.Box->Name());
        (void)parts_.State->Remove(row.Sequence);
        return true;
    }
    return enqueue(lane, std::move(*relay), row.Sequence, row.PiecesDelivered, nullptr);
}

PreparedMedia Router::prepare(const Relay& relay) {
    ToDiscord discord({parts_.Media, parts_.Discord, parts_.Telegram, parts_.Metrics}, {});
    ToTelegram telegram({parts_.Media, parts_.Telegram, parts_.Metrics}, {});
    return std::visit(Overloaded{
                          [&](const TelegramMessageRelay& r) { return discord.Prepare(r.Media); },
                          [&](const DuplicateRelay& r) { return discord.Prepare(r.Media); },
                          [&](const DiscordMessageRelay& r) { return telegram.Prepare(r.Media); },
                          [](const auto&) { return PreparedMedia(); },
                      },
                      relay);
}

ToDiscord Router::toDiscord(const Lane& lane, std::int64_t chatID, bool repost) {
    const std::shared_ptr<const RouteTable> routes = parts_.Routes->Get();
    ToDiscordConfig config;
    // A lane is one channel: its re-posts by reaction go there too.
    config.MainChannel = lane.Where.Channel;
    config.ReactionChannel = lane.Where.Channel;
    config.Chat = config_.telegramChat;
    config.Markdown = config_.relayFormatting;
    config.MainLabel = lane.Where.Name;
    config.ReactionLabel = lane.Where.Name;
    config.MainName = config.ReactionName = config.RepostedTo = outboxName(lane.Where);
    WebhookSender* webhook = nullptr;
    if (isPairTable(*routes)) {
        // The pair's two outboxes may post to one channel: each counts under its own name.
        config.ReactionChannel = config_.discordReactionChannelID;
        config.MainLabel = kMainChannelDestination;
        config.ReactionLabel = kReactionChannelDestination;
        config.MainName = ToDiscordConfig{}.MainName;
        config.ReactionName = ToDiscordConfig{}.ReactionName;
        config.RepostedTo = ToDiscordConfig{}.RepostedTo;
        if (lane.Where.Name == kReactionChannelDestination)
            config.MainChannel = config_.discordChannelID;
        webhook = parts_.Webhook;
    } else if (const Route* route = routeOf(*routes, chatID, lane.Where.Channel)) {
        config.Chat = route->Chat;
        config.Markdown = route->Formatting;
        // A message the bridge made in the chat came from one of the channels routed there.
        config.AnswerCopies = std::ranges::all_of(routes->Routes(), [&](const Route& other) {
            return !other.ToTelegram() || other.Chat != route->Chat ||
                   other.ChannelID == lane.Where.Channel;
        });
        if (route->Webhook && parts_.Webhooks)
            webhook = parts_.Webhooks->For(lane.Where.Channel);
    }
    if (repost) {
        if (const std::optional<bool> markdown =
                repostFormatting(*routes, chatID, lane.Where.Channel))
            config.Markdown = *markdown;
    }
    return ToDiscord(
        {parts_.Media, parts_.Discord, parts_.Telegram, parts_.Metrics, webhook, parts_.Map},
        std::move(config));
}

ToTelegram Router::toTelegram(const Lane& lane, const std::string& channelID) {
    const std::shared_ptr<const RouteTable> routes = parts_.Routes->Get();
    ToTelegramConfig config{lane.Where.Chat, config_.relayFormatting, lane.Where.Name};
    if (!isPairTable(*routes) && lane.Where.Chat) {
        if (const Route* route = routeOf(*routes, lane.Where.Chat->Value(), channelID))
            config.Formatting = route->Formatting;
    }
    return ToTelegram({parts_.Media, parts_.Telegram, parts_.Metrics, parts_.Map},
                      std::move(config));
}

void Router::deliver(const Lane& lane, const Relay& relay, PreparedMedia media,
                     PieceProgress& progress) {
    std::visit(Overloaded{
                   [&](const TelegramMessageRelay& r) {
                       toDiscord(lane, r.ChatID).Deliver(r, std::move(media), &progress);
                   },
                   [&](const ReactionNoticeRelay& r) { toDiscord(lane, 0).Deliver(r, &progress); },
                   [&](const DuplicateRelay& r) {
                       toDiscord(lane, r.ChatID, true).Deliver(r, std::move(media), &progress);
                   },
                   [&](const TelegramEditRelay& r) {
                       const auto ids = telegramIDs(r.Source);
                       toDiscord(lane, ids ? ids->first : 0).Deliver(r);
                   },
                   [&](const DiscordMessageRelay& r) {
                       toTelegram(lane, r.Channel).Deliver(r, std::move(media), &progress);
                   },
                   [&](const DiscordEditRelay& r) { toTelegram(lane, r.Channel).Deliver(r); },
                   [&](const DiscordDeletionRelay& r) { toTelegram(lane, {}).Deliver(r); },
                   [&](const TelegramReactionRelay& r) { toTelegram(lane, {}).Deliver(r); },
                   [&](const DiscordReactionRelay& r) { toDiscord(lane, 0).Deliver(r); },
               },
               relay);
}

std::vector<Outbox*> Router::outboxes() const {
    const std::lock_guard lock(lanesMu_);
    std::vector<Outbox*> all;
    for (const auto& lane : lanes_)
        all.push_back(lane->Box);
    return all;
}

std::vector<std::string> Router::closeOutboxes() {
    std::vector<std::string> abandoned;
    for (Outbox* outbox : outboxes()) {
        for (std::string& description : outbox->Close())
            abandoned.push_back(std::move(description));
    }
    return abandoned;
}

std::vector<platform::OutboxGauge> Router::outboxGauges() const {
    std::vector<std::pair<std::string, const Outbox*>> named;
    {
        const std::lock_guard lock(lanesMu_);
        for (const auto& lane : lanes_)
            named.emplace_back(lane->Where.Name, lane->Box);
    }
    std::vector<platform::OutboxGauge> gauges;
    for (const auto& [name, outbox] : named) {
        platform::OutboxGauge gauge{name, 0, 0};
        if (parts_.State) {
            if (auto count = parts_.State->Count(gauge.Destination))
                gauge.Relays = *count;
            if (auto age = parts_.State->OldestAge(gauge.Destination); age && *age)
                gauge.OldestAgeSeconds = std::chrono::duration<double>(**age).count();
        } else {
            Outbox::Backlog backlog = outbox->Waiting();
            gauge.Relays = backlog.Relays;
            if (backlog.OldestSince) {
                gauge.OldestAgeSeconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                  *backlog.OldestSince)
                        .count();
            }
        }
        gauges.push_back(std::move(gauge));
    }
    return gauges;
}

std::size_t Router::resumeStoredRelays() {
    const std::shared_ptr<const RouteTable> routes = table();
    std::vector<std::string> waiting;
    if (parts_.State) {
        if (auto summary = parts_.State->Summary()) {
            for (const auto& [name, count] : summary->RelaysWaiting)
                waiting.push_back(name);
        } else {
            log::Errorf("[State] the relays waiting in {} cannot be listed: {}",
                        parts_.State->Path(), summary.error().Text());
        }
    }
    std::vector<StoredBacklog*> backlogs;
    {
        const std::lock_guard lock(lanesMu_);
        // A destination no route names any more still gets what waits for it.
        for (const std::string& name : waiting) {
            if (auto where = destinationNamed(*routes, name))
                (void)laneLocked(*where, nullptr);
            else
                log::Warnf("[State] relays waiting for {} stay in the state file: no route "
                           "delivers there",
                           name);
        }
        resumed_ = true;
        for (auto& lane : lanes_)
            backlogs.push_back(lane->Backlog.get());
    }
    std::size_t total = 0;
    for (StoredBacklog* backlog : backlogs) {
        if (backlog)
            total += backlog->Start();
    }
    if (total > 0)
        log::Logf("[State] {} relay(s) waiting from before the start are delivered first", total);
    return total;
}

bool Router::storedRelaysQueued(std::chrono::steady_clock::time_point deadline) {
    std::vector<StoredBacklog*> backlogs;
    {
        const std::lock_guard lock(lanesMu_);
        for (auto& lane : lanes_)
            backlogs.push_back(lane->Backlog.get());
    }
    for (StoredBacklog* backlog : backlogs) {
        if (backlog && !backlog->WaitFed(deadline))
            return false;
    }
    return true;
}

void Router::stopFeeding() {
    std::vector<StoredBacklog*> backlogs;
    {
        const std::lock_guard lock(lanesMu_);
        stopped_ = true;
        for (auto& lane : lanes_)
            backlogs.push_back(lane->Backlog.get());
    }
    // Outside the lock: the relays kept in memory go into their outboxes now, which may wait
    // for room.
    for (StoredBacklog* backlog : backlogs) {
        if (backlog)
            backlog->Stop();
    }
}

} // namespace velmora
