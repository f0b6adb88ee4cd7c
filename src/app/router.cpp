#include "src/app/router.h"

#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/discord/discord_history.h"
#include "src/app/emoji.h"
#include "src/delivery/field_pack.h"
#include "src/delivery/relay_nonce.h"
#include "src/delivery/text_split.h"
#include "src/formatting/entities_to_markdown.h"
#include "src/formatting/markdown_to_entities.h"
#include "src/telegram_sender/telegram_sender.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>

namespace velmora {
namespace {

// The first part of a service's error ("HTTP 413 Payload Too Large"), without the body.
std::string shortReason(const std::string& error) {
    const std::size_t comma = error.find(", ");
    return comma == std::string::npos ? error : error.substr(0, comma);
}

// One relay's outcome, counted for the metrics and the status page, which names the relay by its
// source and sender only, never by its text.
constexpr auto kToTelegram = platform::Direction::DiscordToTelegram;

struct Outcomes {
    Outcomes(platform::Metrics& metrics, platform::Direction direction,
             const std::string& destination, const std::string& sender)
        : Metrics(metrics), Direction(direction), Destination(destination),
          What(fmt::format("{} message from {}",
                           direction == platform::Direction::TelegramToDiscord ? "Telegram"
                                                                               : "Discord",
                           sender)) {}

    platform::Metrics& Metrics;
    const platform::Direction Direction;
    const std::string& Destination;
    const std::string What;

    void Relayed() const { Metrics.Relayed(Direction, Destination); }
    void MayHaveArrived() const { Metrics.MayHaveArrived(Direction); }
    void Lost(std::string why) const {
        Metrics.Lost(Direction, {Destination, What, std::move(why)});
    }
    void Fallback(std::string why) const {
        Metrics.Fallback(Direction, {Destination, What, std::move(why)});
    }
};

std::string withNotes(const std::string& text, const std::vector<std::string>& notes) {
    return compositeText(text, notes);
}

// "[TG] name: " after a reply's quote (the quote alone for a webhook post, whose author shows
// the name). In markdown (RELAY_FORMATTING) both are escaped so that they show as written.
std::string discordHead(bool markdown, const std::string& quote, const std::string& sender,
                        bool webhook) {
    std::string shownQuote = markdown ? EscapeMarkdownQuote(quote) : quote;
    if (webhook)
        return shownQuote;
    return shownQuote + "[TG] " + (markdown ? EscapeMarkdown(sender) : sender) + ": ";
}

// The notes naming files not carried, escaped in markdown as well.
std::vector<std::string> shownNotes(bool markdown, const std::vector<std::string>& notes) {
    if (!markdown)
        return notes;
    std::vector<std::string> escaped;
    escaped.reserve(notes.size());
    for (const std::string& note : notes)
        escaped.push_back(EscapeMarkdown(note));
    return escaped;
}

bool mayHaveArrived(const Error& error) {
    return error.Kind() == ErrorKind::Interrupted;
}

void appendMedia(std::vector<std::string>& fields, const std::vector<MediaItem>& media) {
    for (const MediaItem& item : media)
        fields.push_back(packMediaItem(item));
}

std::vector<MediaItem> mediaFrom(const std::vector<std::string>& fields, std::size_t first) {
    std::vector<MediaItem> media;
    for (std::size_t i = first; i < fields.size(); ++i)
        media.push_back(unpackMediaItem(fields[i]));
    return media;
}

// A source key for a Discord message without an id: unique, so it is never taken for another.
std::string anonymousDiscordKey() {
    static std::atomic<std::uint64_t> counter{0};
    return fmt::format("ds-noid:{}:{}", std::chrono::system_clock::now().time_since_epoch().count(),
                       ++counter);
}

} // namespace

std::string discordDescription(std::string_view what, const std::string& messageID,
                               const std::string& sender) {
    return fmt::format("{}Discord message {}{}from {}", what, messageID,
                       messageID.empty() ? "" : " ", sender);
}

std::string compositeText(const std::string& text, const std::vector<std::string>& media) {
    if (media.empty())
        return text;
    std::string msg = text;
    for (std::size_t i = 0; i < media.size(); ++i) {
        if (i > 0 || !text.empty())
            msg += "\n";
        msg += media[i];
    }
    return msg;
}

std::optional<std::int64_t> parseChatID(std::string_view value) {
    bool negative = false;
    if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
        negative = value.front() == '-';
        value.remove_prefix(1);
    }
    if (value.empty())
        return std::nullopt;
    for (char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    // Parse as unsigned magnitude so INT64_MIN fits.
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), magnitude);
    if (ec != std::errc() || end != value.data() + value.size())
        return std::nullopt;
    constexpr std::uint64_t kMaxPositive = INT64_MAX;
    if (!negative && magnitude > kMaxPositive)
        return std::nullopt;
    if (negative && magnitude > kMaxPositive + 1)
        return std::nullopt;
    if (negative)
        return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

Router::Router(RouterParts parts, Outboxes outboxes, RouterConfig config)
    : parts_(parts), outboxes_(outboxes), config_(std::move(config)) {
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
    // The outboxes' names in the state file, and the label of their metrics.
    static const std::string kMain = "main_channel", kReaction = "reaction_channel",
                             kTelegram = "telegram_chat";
    if (&outbox == &outboxes_.Main)
        return kMain;
    if (&outbox == &outboxes_.Reaction)
        return kReaction;
    return kTelegram;
}

const std::string& Router::destinationOf(const std::string& discordChannelID) const {
    const bool reaction = discordChannelID == config_.discordReactionChannelID &&
                          discordChannelID != config_.discordChannelID;
    return destinationOf(reaction ? outboxes_.Reaction : outboxes_.Main);
}

void Router::push(Outbox& outbox, const std::string& sourceKey, const std::string& nonce,
                  RelayFields relay, RelayTicketPtr ticket, const platform::MessageToCache* cache,
                  const platform::DiscordNote* note) {
    std::optional<std::int64_t> stored;
    if (parts_.State) {
        StoredBacklog& backlog = *backlogOf(outbox);
        platform::OutboxRelay row;
        row.Destination = destinationOf(outbox);
        row.SourceKey = sourceKey;
        row.Nonce = nonce;
        row.Payload = packFields(relay);
        auto held = backlog.Hold();
        auto appended = parts_.State->Append(row, cache, note);
        if (!appended) {
            // A full disk, say: the relay still goes, and its source waits for it as without a
            // state file, so a crash before the delivery brings it back.
            log::Errorf("[State] {} not stored: {}; it waits in memory, its update is confirmed "
                        "once it is delivered",
                        relay[1], appended.error().Text());
            if (cache) {
                // Its cache entry on its own: a later trigger reaction may still find it.
                held.unlock();
                parts_.Cache.Store(cacheKey(cache->ChatID, cache->MessageID),
                                   {cache->Message.Text, cache->Message.Sender,
                                    mediaFrom(cache->Message.Media, 0)});
                held.lock();
            }
            if (backlog.Feeding()) {
                backlog.Keep([this, &outbox, relay = std::move(relay),
                              ticket = std::move(ticket)]() mutable {
                    (void)enqueue(outbox, std::move(relay), std::nullopt, std::move(ticket));
                });
                return;
            }
        } else if (!appended->Added) {
            // Taken in again (an update handed out again after a restart): the stored one goes.
            log::Logf("[State] {} is waiting in the state file already; not queued again",
                      relay[1]);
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
    (void)enqueue(outbox, std::move(relay), stored, std::move(ticket));
}

bool Router::enqueue(Outbox& outbox, RelayFields relay, std::optional<std::int64_t> stored,
                     RelayTicketPtr ticket) {
    std::string description = relay.size() > 1 ? relay[1] : std::string("relay");
    // A repeat of a Discord post after a crash is harmless (its nonce), so its removal may
    // ride with a later commit; one towards Telegram would arrive twice, so it goes at once.
    const bool repeatHarmless = &outbox != &outboxes_.Telegram;
    // An edit that waits is replaced by a later edit of the same message: only the latest
    // text goes, and the stored row of the one replaced goes with it.
    std::string mergeKey;
    if (relay.size() > 5 && (relay[0] == "E" || relay[0] == "U"))
        mergeKey = relay[0] + relay[5];
    auto replaced = [state = parts_.State, stored, description] {
        log::Logf("[Bridge] {} not sent: a later edit of the message takes its place", description);
        if (!state || !stored)
            return;
        if (auto removed = state->Remove(*stored); !removed)
            log::Errorf("[State] {} was replaced by a later edit but stays in the state file: {}",
                        description, removed.error().Text());
    };
    // Counted in flight from here until delivered or abandoned.
    auto tracked = std::make_shared<RelayTracker::Relay>(parts_.Tracker, description);
    return outbox.Push(
        {std::move(description),
         [this, tracked = std::move(tracked), relay = std::move(relay), stored, repeatHarmless] {
             // Delivered or logged as lost, even by an exception: either way it is done with.
             struct Forget {
                 platform::StateStore* state;
                 std::optional<std::int64_t> sequence;
                 bool soon;
                 const std::string& description;
                 ~Forget() {
                     if (!state || !sequence)
                         return;
                     if (soon) {
                         state->RemoveSoon(*sequence);
                     } else if (auto removed = state->Remove(*sequence); !removed) {
                         log::Errorf("[State] {} is done but stays in the state file: {}; it "
                                     "is removed with the next write that succeeds",
                                     description, removed.error().Text());
                     }
                 }
             } forget{parts_.State, stored, repeatHarmless, relay[1]};
             deliver(relay);
         },
         std::move(ticket),
         {},
         std::move(mergeKey),
         std::move(replaced)});
}

bool Router::load(Outbox& outbox, const platform::OutboxRelay& row) {
    auto fields = unpackFields(row.Payload);
    if (!fields || fields->size() < 2) {
        log::Errorf("[State] a relay waiting for the {} cannot be read; dropped", outbox.Name());
        (void)parts_.State->Remove(row.Sequence);
        return true;
    }
    return enqueue(outbox, std::move(*fields), row.Sequence, nullptr);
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

void Router::logMainPost(const DiscordOutcome& outcome) {
    if (outcome.Failure) {
        log::Errorf("[Bridge] failed to send telegram message to main Discord channel: {}",
                    outcome.Failure.Text());
    } else if (!outcome.Named.empty()) {
        log::Warnf("[Bridge] telegram message sent to main Discord channel as text naming "
                   "its files ({})",
                   outcome.Named);
    }
}

void Router::deliver(const RelayFields& relay) {
    auto malformed = [&] {
        log::Errorf("[State] {} cannot be read; dropped", relay.size() > 1 ? relay[1] : "a relay");
    };
    const std::string kind = relay.empty() ? std::string() : relay[0];
    if (kind == "m" && relay.size() >= 5) {
        std::vector<MediaItem> media = mediaFrom(relay, 5);
        if (awaitsLinks(media)) {
            media = withLinks(std::move(media));
            log::Logf("[Bridge] Пересылка сообщения от telegram ({}): {}", relay[4],
                      compositeText(relay[3], mediaUrls(media)));
        }
        std::optional<WebhookAuthor> author;
        if (parts_.Webhook)
            author.emplace(*parts_.Webhook, parts_.Discord, relay[4]);
        DiscordOutcome outcome =
            sendTelegramMessageToDiscord(config_.discordChannelID, relay[4], relay[3], media,
                                         relay[2], author ? &*author : nullptr);
        logMainPost(outcome);
    } else if (kind == "n" && relay.size() >= 3) {
        if (Error error = parts_.Discord.SendToDiscord(config_.discordChannelID,
                                                       "реакция поставлена", 0, relay[2])) {
            log::Errorf("[Bridge] failed to post reaction notice to main Discord "
                        "channel: {}",
                        error.Text());
        }
    } else if (kind == "d" && relay.size() >= 8) {
        auto chatID = parseChatID(relay[5]);
        auto messageID = parseChatID(relay[6]);
        if (!chatID || !messageID)
            return malformed();
        const std::string& reaction = relay[7];
        DiscordOutcome outcome = sendTelegramMessageToDiscord(
            config_.discordReactionChannelID, relay[4], relay[3], mediaFrom(relay, 8), relay[2]);
        if (outcome.Failure) {
            log::Errorf("[Bridge] failed to send duplicated message to reaction Discord "
                        "channel: {}",
                        outcome.Failure.Text());
        } else if (!outcome.Named.empty()) {
            log::Warnf("[Bridge] duplicated message {} from chat {} to reaction channel by "
                       "reaction {} as text naming its files ({})",
                       *messageID, *chatID, text::Quote(reaction), outcome.Named);
        } else {
            log::Logf("[Bridge] duplicated message {} from chat {} to reaction channel by "
                      "reaction {}",
                      *messageID, *chatID, text::Quote(reaction));
        }
    } else if (deliverThread(relay)) {
        // a relay of the conversation features, delivered
    } else if (kind == "t" && relay.size() >= 5) {
        auto chatID = parseChatID(relay[2]);
        if (!chatID)
            return malformed();
        forwardToTelegram(*chatID, relay[3], relay[4],
                          std::vector<std::string>(relay.begin() + 5, relay.end()));
    } else {
        malformed();
    }
}

void Router::expectFromTelegram() {
    if (!config_.discordChannelID.empty())
        outboxes_.Main.Expect();
}

void Router::forward(const std::string& text, const std::string& from, const std::string& sender,
                     const std::vector<MediaItem>& media, std::int64_t messageID,
                     std::int64_t sourceChatID, RelayTicketPtr ticket) {
    const bool toMain = from == "telegram" && !config_.discordChannelID.empty();
    if (toMain)
        outboxes_.Main.Expect();
    if (from == "discord")
        return forwardFromDiscord(text, sender, mediaUrls(media), "");
    // The line goes once the links are known: a Telegram message's files are linked when it is
    // delivered, so its line comes then.
    if (!toMain || !awaitsLinks(media)) {
        log::Logf("[Bridge] Пересылка сообщения от {} ({}): {}", from, sender,
                  compositeText(text, mediaUrls(media)));
    }
    if (from != "telegram")
        return;
    // Cached when taken in, not when delivered: a reaction may come while the post still waits.
    // With a state file, in the commit that stores its relay.
    telegramMessageCacheItem item{text, sender, media};
    std::optional<platform::MessageToCache> cached;
    if (parts_.State && !config_.discordChannelID.empty()) {
        cached = platform::MessageToCache{sourceChatID, messageID, storedMessage(item)};
    } else {
        parts_.Cache.Store(cacheKey(sourceChatID, messageID), std::move(item));
        parts_.Metrics.SetCacheMessages(parts_.Cache.Size());
    }
    if (config_.discordChannelID.empty())
        return;
    const std::string nonce = relayNonce('m', {sourceChatID, messageID});
    RelayFields relay{
        "m", fmt::format("Telegram message {} from {} in chat {}", messageID, sender, sourceChatID),
        nonce, text, sender};
    appendMedia(relay, media);
    push(outboxes_.Main, fmt::format("tg:{}:{}", sourceChatID, messageID), nonce, std::move(relay),
         std::move(ticket), cached ? &*cached : nullptr);
    if (cached)
        parts_.Metrics.SetCacheMessages(parts_.Cache.Size());
}

void Router::forwardFromDiscord(const std::string& text, const std::string& sender,
                                const std::vector<std::string>& media,
                                const std::string& discordMessageID) {
    if (!config_.telegramChatID.empty())
        outboxes_.Telegram.Expect();
    log::Logf("[Bridge] Пересылка сообщения от discord ({}): {}", sender,
              compositeText(text, media));
    if (config_.telegramChatID.empty())
        return;
    auto chatID = parseChatID(config_.telegramChatID);
    if (!chatID) {
        log::Errorf("[Bridge] message from {} dropped: TELEGRAM_CHAT_ID {} is not a chat ID",
                    sender, text::Quote(config_.telegramChatID));
        Outcomes(parts_.Metrics, kToTelegram, destinationOf(outboxes_.Telegram), sender)
            .Lost("TELEGRAM_CHAT_ID is not a chat ID");
        return;
    }
    RelayFields relay{"t", discordDescription("", discordMessageID, sender),
                      std::to_string(*chatID), text, sender};
    relay.insert(relay.end(), media.begin(), media.end());
    const std::optional<platform::DiscordNote> note = noteOf(discordMessageID);
    push(outboxes_.Telegram,
         discordMessageID.empty() ? anonymousDiscordKey() : "ds:" + discordMessageID, "",
         std::move(relay), nullptr, nullptr, note ? &*note : nullptr);
}

std::optional<platform::DiscordNote> Router::noteOf(const std::string& discordMessageID) const {
    // Noted as taken in together with its relay: were it noted after, the relay could be
    // delivered and removed first, and a crash in between would have it read back and sent again.
    if (!parts_.State || config_.discordChannelID.empty())
        return std::nullopt;
    auto id = platform::ParseSnowflake(discordMessageID);
    if (!id)
        return std::nullopt;
    return platform::DiscordNote{config_.discordChannelID, *id};
}

std::vector<MediaItem> Router::withLinks(std::vector<MediaItem> media) {
    const std::uint64_t limit = parts_.Media.UploadLimit(MediaDestination::Discord);
    for (MediaItem& item : media) {
        if (!item.Url.empty() || item.FileID.empty() || !item.Problem.empty())
            continue;
        if (item.Size && *item.Size > limit)
            continue; // named as too large without asking for its link
        auto link = parts_.Telegram.FileLink(item.FileID, item.MessageID);
        if (link)
            item.Url = std::move(*link);
        else
            item.Problem = "download failed: " + link.error().Text();
    }
    return media;
}

Router::DiscordOutcome
Router::sendTelegramMessageToDiscord(const std::string& channelID, const std::string& sender,
                                     const std::string& text, const std::vector<MediaItem>& items,
                                     const std::string& nonce, DiscordPosting* author,
                                     DiscordThread* thread, const std::string& head) {
    DiscordOutcome outcome;
    if (channelID.empty())
        return outcome;
    const std::vector<MediaItem> media = withLinks(items);
    // Re-posts by reaction are counted too: each is a message delivered to Discord.
    const Outcomes tally{parts_.Metrics, platform::Direction::TelegramToDiscord,
                         destinationOf(channelID), sender};
    DiscordPosting& discord = author ? *author : parts_.Discord;
    const bool markdown = config_.relayFormatting; // the text is markdown already
    const std::string prefix = discordHead(markdown, head, sender, author != nullptr);
    const std::uint64_t limit = parts_.Media.UploadLimit(MediaDestination::Discord);

    // Each file is fetched on its own: one that cannot be carried is named in the text (a
    // Telegram link would carry the bot token, so it cannot be posted).
    std::vector<DownloadedFile> files;
    std::vector<const MediaItem*> carried;
    std::vector<std::string> notes;
    const std::string tooLarge =
        fmt::format("larger than the {} MiB Discord upload limit", limit >> 20);
    for (const MediaItem& item : media) {
        if (item.Size && *item.Size > limit) {
            notes.push_back(mediaNote(item, tooLarge));
            continue;
        }
        if (item.Url.empty()) {
            notes.push_back(mediaNote(item, item.Problem));
            continue;
        }
        auto file = parts_.Media.Fetch(item.Url, MediaDestination::Discord);
        if (!file) {
            const std::string& why = file.error().Text();
            notes.push_back(mediaNote(item, why == tooLarge ? why : "download failed: " + why));
            continue;
        }
        files.push_back(std::move(*file));
        carried.push_back(&item);
    }
    const bool someNamed = !notes.empty();
    if (someNamed)
        tally.Fallback(fmt::format("{} of {} files not carried", notes.size(), media.size()));

    if (!files.empty()) {
        bool filesPosted = false;
        Error error = discord.SendFilesToDiscord(
            channelID, files, prefix + withNotes(text, shownNotes(markdown, notes)), prefix.size(),
            nonce, &filesPosted, thread);
        files.clear(); // the temporary files go here, whatever happened
        // Once the files are posted, only a later piece of the text can have failed.
        if (!error || filesPosted) {
            tally.Relayed();
            outcome.Failure = std::move(error);
            if (!notes.empty())
                outcome.Named = fmt::format("{} of {} not carried", notes.size(), media.size());
            return outcome;
        }
        // The upload was refused (too large, say): the text, naming every file. The same nonce:
        // should the upload have been created after all, Discord answers with it.
        const std::string why = "not accepted by Discord: " + shortReason(error.Text());
        for (const MediaItem* item : carried)
            notes.push_back(mediaNote(*item, why));
        outcome.Named = "upload refused: " + error.Text();
        if (!someNamed)
            tally.Fallback(outcome.Named);
    }
    Error error =
        discord.SendToDiscord(channelID, prefix + withNotes(text, shownNotes(markdown, notes)),
                              prefix.size(), nonce, thread);
    if (error) {
        tally.Lost(error.Text());
        outcome.Failure = outcome.Named.empty()
                              ? std::move(error)
                              : Error::Fail(outcome.Named + "; text: " + error.Text());
        outcome.Named.clear();
        return outcome;
    }
    tally.Relayed();
    if (outcome.Named.empty() && !notes.empty())
        outcome.Named = fmt::format("{} of {} not carried", notes.size(), media.size());
    return outcome;
}

void Router::forwardToTelegram(std::int64_t chatID, const std::string& text,
                               const std::string& sender, const std::vector<std::string>& media,
                               TelegramThread* thread, const std::string& head) {
    const Outcomes tally{parts_.Metrics, kToTelegram, destinationOf(outboxes_.Telegram), sender};
    const std::string prefix = head + "[DS] " + sender + ": ";
    // With RELAY_FORMATTING the markdown's entities go along (there are none without).
    const FormattedText caption = FormattedForTelegram(config_.relayFormatting, prefix, text);
    FormattedText fallback{prefix + compositeText(caption.Text.substr(prefix.size()), media),
                           caption.Entities};
    // After a send that may have been carried out nothing more is sent: it would double.
    auto arrivedPerhaps = [&](const Error& error) {
        log::Warnf("[Bridge] message from {} to Telegram may have arrived (its answer was lost or "
                   "the server failed while handling it, so it is not sent again): {}",
                   sender, error.Text());
        tally.MayHaveArrived();
    };
    if (!media.empty()) {
        std::string fallbackWhy = "download failed";
        if (auto files = parts_.Media.DownloadFiles(media, MediaDestination::Telegram);
            files && !files->empty()) {
            // Too long for a caption: the text goes first on its own, the files follow bare.
            const bool textFirst =
                TextLength(caption.Text, TextMeasure::Utf16Units) > TelegramSender::kCaptionLimit;
            bool textSent = false;
            if (textFirst) {
                Error error = parts_.Telegram.SendToTelegram(chatID, caption.Text, prefix.size(),
                                                             thread, &caption.Entities);
                if (error && mayHaveArrived(error)) {
                    textSent = true;
                    log::Warnf("[Bridge] text of message from {} to Telegram may have arrived: {}",
                               sender, error.Text());
                } else if (error) {
                    // The files are still worth sending.
                    log::Errorf("[Bridge] failed to send text of message from {} to Telegram, "
                                "sending its files anyway: {}",
                                sender, error.Text());
                } else {
                    textSent = true;
                }
            }
            std::size_t sent = 0;
            Error error = parts_.Telegram.SendFilesToTelegram(
                chatID, *files, textFirst ? "" : caption.Text, &sent, thread, &caption.Entities);
            const std::size_t count = files->size();
            files->clear();
            if (!error) {
                if (textFirst && !textSent)
                    tally.Lost("its text was refused, its files were sent");
                else
                    tally.Relayed();
                return;
            }
            if (mayHaveArrived(error))
                return arrivedPerhaps(error);
            if (sent > 0) {
                log::Errorf("[Bridge] failed to send message from {} to Telegram after {} of {} "
                            "files: {}",
                            sender, sent, count, error.Text());
                tally.Lost(fmt::format("after {} of {} files: {}", sent, count, error.Text()));
                return;
            }
            // No file was posted: the links are better than nothing (the text is there already
            // when it went first).
            log::Warnf("[Bridge] failed to upload files of message from {} to Telegram, sending "
                       "text with links instead: {}",
                       sender, error.Text());
            fallbackWhy = "upload failed: " + error.Text();
            if (textSent) // no quote again, and no text for the entities
                fallback = {prefix.substr(head.size()) + compositeText("", media), {}};
        }
        tally.Fallback(fallbackWhy);
    }
    if (Error error = parts_.Telegram.SendToTelegram(chatID, fallback.Text, prefix.size(), thread,
                                                     &fallback.Entities)) {
        if (mayHaveArrived(error))
            return arrivedPerhaps(error);
        log::Errorf("[Bridge] failed to send message from {} to Telegram: {}", sender,
                    error.Text());
        tally.Lost(error.Text());
        return;
    }
    tally.Relayed();
}

void Router::onReactionAdded(std::int64_t chatID, std::int64_t messageID,
                             const std::string& reaction, std::int64_t updateID, std::size_t index,
                             RelayTicketPtr ticket) {
    const auto slot = static_cast<std::int64_t>(index);
    const std::string description = fmt::format("reaction {} on Telegram message {} in chat {}",
                                                text::Quote(reaction), messageID, chatID);
    const std::string source =
        fmt::format("tg-reaction:{}:{}:{}:{}", chatID, messageID, updateID, slot);
    if (!config_.discordChannelID.empty()) {
        const std::string nonce = relayNonce('n', {chatID, messageID, updateID, slot});
        push(outboxes_.Main, source, nonce, {"n", description, nonce}, ticket);
    }
    if (config_.discordReactionChannelID.empty()) {
        log::Write("[Bridge] reaction duplicate skipped: DISCORD_REACTION_CHANNEL_ID is empty");
        return;
    }
    if (normalizeEmoji(reaction) != config_.normalizedDuplicateReaction) {
        log::Logf("[Bridge] reaction {} does not match configured {}", text::Quote(reaction),
                  text::Quote(config_.telegramDuplicateReactionEmoji));
        return;
    }
    auto item = parts_.Cache.Lookup(cacheKey(chatID, messageID));
    if (!item) {
        log::Logf("[Telegram] reaction {} for message {} in chat {} ignored: original message not "
                  "in cache",
                  text::Quote(reaction), messageID, chatID);
        return;
    }
    const std::string nonce = relayNonce('d', {chatID, messageID, updateID, slot});
    RelayFields relay{"d",
                      description,
                      nonce,
                      item->Text,
                      item->Sender,
                      std::to_string(chatID),
                      std::to_string(messageID),
                      reaction};
    appendMedia(relay, item->Media);
    push(outboxes_.Reaction, source, nonce, std::move(relay), std::move(ticket));
}

} // namespace velmora
