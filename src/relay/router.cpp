// The router's queueing: relays into their outboxes (through the state file when there is one),
// and each relay's two stages at its turn.
#include "src/relay/router.h"

#include "platform/base/log.h"
#include "src/relay/outcomes.h"
#include "src/relay/relay_codec.h"

#include <fmt/core.h>

#include <chrono>
#include <memory>
#include <type_traits>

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

} // namespace

Router::Router(RouterParts parts, Outboxes outboxes, RouterConfig config)
    : parts_(parts), outboxes_(outboxes), config_(std::move(config)),
      toDiscord_({parts_.Media, parts_.Discord, parts_.Telegram, parts_.Metrics, parts_.Webhook,
                  parts_.Map},
                 {config_.discordChannelID, config_.discordReactionChannelID, config_.telegramChat,
                  config_.relayFormatting}),
      toTelegram_({parts_.Media, parts_.Telegram, parts_.Metrics, parts_.Map},
                  {config_.telegramChat, config_.relayFormatting}) {
    if (!parts_.State)
        return;
    std::size_t i = 0;
    for (Outbox* outbox : {&outboxes_.Main, &outboxes_.Reaction, &outboxes_.Telegram}) {
        backlogs_[i++] = std::make_unique<StoredBacklog>(
            *parts_.State, destinationOf(*outbox),
            [this, outbox](const platform::OutboxRelay& row) { return load(*outbox, row); });
    }
}

Router::~Router() {
    stopFeeding();
    for (auto& backlog : backlogs_)
        backlog.reset();
}

StoredBacklog* Router::backlogOf(const Outbox& outbox) const {
    if (&outbox == &outboxes_.Main)
        return backlogs_[0].get();
    if (&outbox == &outboxes_.Reaction)
        return backlogs_[1].get();
    return backlogs_[2].get();
}

const std::string& Router::destinationOf(const Outbox& outbox) const {
    if (&outbox == &outboxes_.Main)
        return kMainChannelDestination;
    if (&outbox == &outboxes_.Reaction)
        return kReactionChannelDestination;
    return kTelegramChatDestination;
}

void Router::push(Outbox& outbox, const std::string& sourceKey, const std::string& nonce,
                  Relay relay, RelayTicketPtr ticket, const platform::MessageToCache* cache) {
    std::optional<std::int64_t> stored;
    if (parts_.State) {
        StoredBacklog& backlog = *backlogOf(outbox);
        platform::OutboxRelay row;
        row.Destination = destinationOf(outbox);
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
                backlog.Keep([this, &outbox, relay = std::move(relay),
                              ticket = std::move(ticket)]() mutable {
                    (void)enqueue(outbox, std::move(relay), std::nullopt, 0, std::move(ticket));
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
    (void)enqueue(outbox, std::move(relay), stored, 0, std::move(ticket));
}

bool Router::enqueue(Outbox& outbox, Relay relay, std::optional<std::int64_t> stored,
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
    const bool repeatHarmless = &outbox != &outboxes_.Telegram;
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
                       expect(toDiscord_.Expect(r.Media));
                   },
                   [&](const DuplicateRelay& r) {
                       media = !r.Media.empty();
                       expect(toDiscord_.Expect(r.Media));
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
    queued.Deliver = [this, pending, stored, repeatHarmless](PreparedMedia prepared) {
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
        deliver(pending->Kind, std::move(prepared), pending->Progress);
    };
    queued.Ticket = std::move(ticket);
    return outbox.Push(std::move(queued));
}

bool Router::load(Outbox& outbox, const platform::OutboxRelay& row) {
    auto relay = decodeRelay(row.Payload);
    if (!relay) {
        log::Errorf("[State] a relay waiting for the {} cannot be read; dropped", outbox.Name());
        (void)parts_.State->Remove(row.Sequence);
        return true;
    }
    return enqueue(outbox, std::move(*relay), row.Sequence, row.PiecesDelivered, nullptr);
}

PreparedMedia Router::prepare(const Relay& relay) {
    return std::visit(
        Overloaded{
            [&](const TelegramMessageRelay& r) { return toDiscord_.Prepare(r.Media); },
            [&](const DuplicateRelay& r) { return toDiscord_.Prepare(r.Media); },
            [&](const DiscordMessageRelay& r) { return toTelegram_.Prepare(r.Media); },
            [](const auto&) { return PreparedMedia(); },
        },
        relay);
}

void Router::deliver(const Relay& relay, PreparedMedia media, PieceProgress& progress) {
    std::visit(
        Overloaded{
            [&](const TelegramMessageRelay& r) {
                toDiscord_.Deliver(r, std::move(media), &progress);
            },
            [&](const ReactionNoticeRelay& r) { toDiscord_.Deliver(r, &progress); },
            [&](const DuplicateRelay& r) { toDiscord_.Deliver(r, std::move(media), &progress); },
            [&](const TelegramEditRelay& r) { toDiscord_.Deliver(r); },
            [&](const DiscordMessageRelay& r) {
                toTelegram_.Deliver(r, std::move(media), &progress);
            },
            [&](const DiscordEditRelay& r) { toTelegram_.Deliver(r); },
            [&](const DiscordDeletionRelay& r) { toTelegram_.Deliver(r); },
            [&](const TelegramReactionRelay& r) { toTelegram_.Deliver(r); },
            [&](const DiscordReactionRelay& r) { toDiscord_.Deliver(r); },
        },
        relay);
}

std::vector<platform::OutboxGauge> Router::outboxGauges() const {
    std::vector<platform::OutboxGauge> gauges;
    for (const Outbox* outbox : {&outboxes_.Main, &outboxes_.Reaction, &outboxes_.Telegram}) {
        platform::OutboxGauge gauge{destinationOf(*outbox), 0, 0};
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
    std::size_t total = 0;
    for (auto& backlog : backlogs_) {
        if (backlog)
            total += backlog->Start();
    }
    if (total > 0)
        log::Logf("[State] {} relay(s) waiting from before the start are delivered first", total);
    return total;
}

bool Router::storedRelaysQueued(std::chrono::steady_clock::time_point deadline) {
    for (auto& backlog : backlogs_) {
        if (backlog && !backlog->WaitFed(deadline))
            return false;
    }
    return true;
}

void Router::stopFeeding() {
    for (auto& backlog : backlogs_) {
        if (backlog)
            backlog->Stop();
    }
}

} // namespace velmora
