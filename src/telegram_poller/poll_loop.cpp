#include "src/telegram_poller/telegram_poller.h"

#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/telegram/telegram_json.h"
#include "src/telegram_poller/message_forms.h"
#include "src/telegram_poller/payload.h"
#include "src/telegram_poller/reactions.h"
#include "src/telegram_poller/sticker_media.h"
#include "src/telegram_poller/update_kinds.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace velmora {
namespace {

constexpr std::string_view kAllowedUpdates = R"(["message","message_reaction"])";
constexpr std::string_view kAllowedUpdatesWithEdits =
    R"(["message","edited_message","message_reaction"])";
constexpr std::string_view kAllowedUpdatesWithReactions =
    R"(["message","message_reaction","message_reaction_count"])";
constexpr std::string_view kAllowedUpdatesWithEditsAndReactions =
    R"(["message","edited_message","message_reaction","message_reaction_count"])";
// The server holds a poll for up to 60 s; past this the connection is taken for dead.
constexpr std::chrono::seconds kPollRequestLimit{90};
constexpr std::chrono::milliseconds kMinIdlePollInterval{1000};
// While an album is gathered the next member is taken in this soon (a poll answers at once with
// the members held), so that the window is measured from its arrival, not from the loop's pace.
constexpr std::chrono::milliseconds kAlbumPollInterval{100};

std::string joinKinds(const std::vector<std::string>& kinds) {
    std::string out;
    for (const auto& kind : kinds) {
        if (!out.empty())
            out += ",";
        out += kind;
    }
    return out;
}

// Sleeps unless the poller is asked to stop first.
void pause(std::stop_token stop, std::chrono::milliseconds duration) {
    if (duration.count() <= 0)
        return;
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    wake.wait_for(lock, stop, duration, [] { return false; });
}

bool chatAllowed(const std::vector<std::int64_t>& allowed, std::int64_t chatID) {
    return allowed.empty() || std::find(allowed.begin(), allowed.end(), chatID) != allowed.end();
}

} // namespace

void TelegramPoller::handleTelegramUpdate(const platform::telegramRawUpdate& update,
                                          std::string_view raw, const TelegramForward& forward,
                                          const ReactionHandler& onReactionAdded,
                                          const RelayTicketPtr& ticket) {
    log::Logf("[Telegram][diag] update_id={} kinds={} has_message={} has_message_reaction={}",
              update.UpdateID, joinKinds(detectTelegramUpdateKinds(raw)),
              text::BoolText(update.Message.has_value()),
              text::BoolText(update.MessageReaction.has_value()));
    const auto& allowed = settings_.AllowedChats;

    if (const auto& message = update.Message) {
        if (!message->Chat) {
            log::Logf("[Telegram] message {} without a chat skipped", message->MessageID);
        } else if (!chatAllowed(allowed, message->Chat->ID)) {
            log::Logf("[Telegram] message {} from chat {} skipped: chat not in "
                      "TELEGRAM_ALLOWED_CHATS",
                      message->MessageID, message->Chat->ID);
        } else if (!message->Forms.ServiceKind.empty()) {
            log::Logf("[Telegram] message {} from chat {} skipped: a service message ({})",
                      message->MessageID, message->Chat->ID, message->Forms.ServiceKind);
        } else {
            TelegramIncoming in = incoming(*message, update.UpdateID, false);
            // The text as written, not as it goes on (markdown with RELAY_FORMATTING).
            log::Logf("[Telegram] {}: {}", in.Sender, message->Text);
            forwardReady(albums_.Take(std::move(in), ticket), forward);
        }
    }
    if (const auto& edited = update.EditedMessage; edited && settings_.RelayEdits) {
        if (edited->Chat && chatAllowed(allowed, edited->Chat->ID)) {
            TelegramIncoming in = incoming(*edited, update.UpdateID, true);
            log::Logf("[Telegram] {} edited message {}: {}", in.Sender, in.MessageID, edited->Text);
            forwardReady(albums_.Touch(in.ChatID), forward);
            forward(in, ticket);
        }
    }
    if (const auto& reaction = update.MessageReaction) {
        std::int64_t chatID = reaction->Chat.ID;
        log::Logf("[Telegram][diag] message_reaction chat_id={} message_id={} old={} new={}",
                  chatID, reaction->MessageID, formatTelegramReactions(reaction->OldReaction),
                  formatTelegramReactions(reaction->NewReaction));
        if (!chatAllowed(allowed, chatID)) {
            log::Logf("[Telegram] reaction to message {} in chat {} skipped: chat not in "
                      "TELEGRAM_ALLOWED_CHATS",
                      reaction->MessageID, chatID);
            return;
        }
        // A reaction to a message of an album being gathered finds it cached.
        forwardReady(albums_.Touch(chatID), forward);
        if (settings_.RelayReactions && reactionChanged(*reaction, update.UpdateID, ticket))
            return;
        auto added = addedReactions(reaction->OldReaction, reaction->NewReaction);
        if (added.empty()) {
            log::Logf("[Telegram][diag] message_reaction chat_id={} message_id={} has no added "
                      "reactions",
                      chatID, reaction->MessageID);
        }
        for (std::size_t i = 0; i < added.size(); ++i) {
            log::Logf("[Telegram][diag] added reaction chat_id={} message_id={} reaction={}",
                      chatID, reaction->MessageID, text::Quote(added[i]));
            onReactionAdded(chatID, reaction->MessageID, added[i], update.UpdateID, i, ticket);
        }
    }
    if (const auto& counts = update.MessageReactionCount; counts && settings_.RelayReactions) {
        if (chatAllowed(allowed, counts->Chat.ID))
            reactionTotals(*counts, update.UpdateID, ticket);
    }
}

TelegramIncoming TelegramPoller::incoming(const platform::telegramMessage& message,
                                          std::int64_t updateID, bool edited) {
    TelegramIncoming in;
    in.Text = textAs(message, settings_.RelayFormatting);
    in.Markdown = settings_.RelayFormatting;
    if (settings_.BothForms)
        in.OtherForm = textAs(message, !settings_.RelayFormatting);
    // An edit carries its text only (a live location's new position): no file is fetched again.
    if (!edited)
        in.Media = messageMedia(message);
    in.Sender = userInfo(message.From);
    in.MessageID = message.MessageID;
    in.ChatID = message.Chat ? message.Chat->ID : 0;
    in.ChatTitle = message.Chat ? message.Chat->Title : std::string();
    in.UpdateID = updateID;
    in.Edited = edited;
    in.MediaGroupID = message.MediaGroupID;
    const auto& replied = message.ReplyToMessage;
    // In a forum topic every message answers the topic's first one.
    const bool topicStart =
        message.IsTopicMessage && replied && replied->MessageID == message.MessageThreadID;
    if (settings_.RelayReplies && replied && !topicStart) {
        in.Reply = ReplyQuote{telegramMessageKey(in.ChatID, replied->MessageID),
                              userInfo(replied->From), repliedMessageText(*replied)};
    }
    return in;
}

void TelegramPoller::forwardReady(std::vector<AlbumCollector::Ready> ready,
                                  const TelegramForward& forward) {
    for (AlbumCollector::Ready& next : ready) {
        try {
            forward(next.Message, std::move(next.Ticket));
        } catch (const std::exception& e) {
            log::Errorf("[Telegram] message {} failed: {}", next.Message.MessageID, e.what());
        } catch (...) {
            log::Errorf("[Telegram] message {} failed with an unknown exception",
                        next.Message.MessageID);
        }
    }
}

std::chrono::milliseconds TelegramPoller::untilAlbumDue(std::chrono::milliseconds wait) const {
    const auto due = albums_.NextDue();
    if (!due)
        return wait;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
    return std::clamp(std::min(left, kAlbumPollInterval), std::chrono::milliseconds(0), wait);
}

void TelegramPoller::pauseClosingAlbums(std::stop_token stop, std::chrono::milliseconds wait,
                                        const TelegramForward& forward) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (stop.stop_requested() || now >= until)
            return;
        const auto due = albums_.NextDue();
        if (!due || *due >= until) {
            pause(stop, std::chrono::ceil<std::chrono::milliseconds>(until - now));
            return;
        }
        pause(stop, std::chrono::ceil<std::chrono::milliseconds>(*due - now));
        forwardReady(albums_.Due(), forward);
    }
}

void TelegramPoller::Start(TelegramForward forward, ReactionHandler onReactionAdded,
                           ReactionChangeHandler onReactionChange) {
    onReactionChange_ = std::move(onReactionChange);
    std::promise<void> ended;
    ended_ = ended.get_future();
    thread_ = std::jthread([this, forward = std::move(forward),
                            onReactionAdded = std::move(onReactionAdded),
                            ended = std::move(ended)](std::stop_token stop) mutable {
        pollTelegram(stop, forward, onReactionAdded);
        ended.set_value();
    });
}

TelegramPoller::Taken TelegramPoller::takeIn(const std::string& raw, const TelegramForward& forward,
                                             const ReactionHandler& onReactionAdded) {
    auto update = platform::DecodeRawUpdate(raw);
    std::int64_t id = 0;
    if (update) {
        id = update->UpdateID;
    } else if (auto readable = platform::DecodeUpdateID(raw)) {
        id = *readable;
    } else {
        log::Logf("[Telegram] cannot decode update item: {}", update.error().Text());
        return Taken::Undecodable;
    }
    switch (ledger_.Admit(id, update ? UpdateContent(*update) : std::string())) {
    case UpdateLedger::Seen::New:
        break;
    case UpdateLedger::Seen::Unconfirmed:
        return Taken::Seen; // taken in already, its relays still to be confirmed
    case UpdateLedger::Seen::Duplicate:
        log::Logf("[Telegram] update {} skipped as a duplicate: update {} was handled already", id,
                  id);
        return Taken::Seen;
    }
    // Held while the update is handled: an update that caused no relay is finished when it
    // goes; each relay holds a copy until it is delivered or logged as lost.
    RelayTicketPtr ticket = ledger_.Ticket(id);
    if (!update) {
        log::Logf("[Telegram] cannot decode update item: update_id={}: {}; skipped", id,
                  update.error().Text());
        return Taken::New;
    }
    // Whatever goes wrong in one update (out of memory included) fails that update alone.
    try {
        handleTelegramUpdate(*update, raw, forward, onReactionAdded, ticket);
    } catch (const std::exception& e) {
        log::Errorf("[Telegram] update {} failed: {}", id, e.what());
    } catch (...) {
        log::Errorf("[Telegram] update {} failed with an unknown exception", id);
    }
    return Taken::New;
}

TelegramPoller::PollOutcome
TelegramPoller::pollTelegramOnce(std::stop_token stop, const TelegramForward& forward,
                                 const ReactionHandler& onReactionAdded) {
    platform::TelegramParams params;
    // While updates wait for their relays, this is the oldest of them: Telegram hands them out
    // again (at most 100), and they are recognised below.
    const std::int64_t next = ledger_.NextOffset();
    if (next != 0)
        params.emplace_back("offset", std::to_string(next));
    // An album being gathered closes within its window: the poll must not hold the loop.
    params.emplace_back("timeout", albums_.NextDue() ? "0" : "60");
    std::string_view allowedUpdates =
        settings_.RelayEdits ? kAllowedUpdatesWithEdits : kAllowedUpdates;
    if (settings_.RelayReactions) {
        allowedUpdates = settings_.RelayEdits ? kAllowedUpdatesWithEditsAndReactions
                                              : kAllowedUpdatesWithReactions;
    }
    params.emplace_back("allowed_updates", std::string(allowedUpdates));

    // A stop cuts the long poll; what was handled is confirmed by the stop.
    settings_.Progress->Tick(kPollRequestLimit);
    auto envelope = telegram_->RawRequest("getUpdates", params, kPollRequestLimit, stop,
                                          [this] { settings_.Metrics->PollAccepted(); });
    if (stop.stop_requested())
        return {PollOutcome::Stopped, 0};
    Error error = envelope ? platform::EnvelopeError(*envelope) : envelope.error();
    if (error) {
        settings_.Metrics->PollError();
        log::Logf("[Telegram] getUpdates error: {}", error.Text());
        return {PollOutcome::Failed, envelope ? envelope->RetryAfter : 0};
    }
    auto updates = envelope->HasResult ? platform::DecodeUpdateArray(envelope->Result)
                                       : Result<std::vector<std::string>>(Error::Fail(
                                             "unexpected end of JSON input: no result"));
    if (!updates) {
        settings_.Metrics->PollError();
        log::Logf("[Telegram] cannot decode updates: {}", updates.error().Text());
        return {PollOutcome::Failed, 0};
    }
    settings_.Metrics->PollSucceeded();
    ledger_.Sent(next);
    envelope->Result.clear();
    envelope->Result.shrink_to_fit();

    bool progress = false;
    bool stuck = false; // an update no later one moved the offset past
    for (const auto& raw : *updates) {
        // Updates not yet handled stay with Telegram and come again after a restart.
        if (stop.stop_requested())
            return {PollOutcome::Stopped, 0};
        settings_.Progress->Tick();
        switch (takeIn(raw, forward, onReactionAdded)) {
        case Taken::Undecodable:
            stuck = true;
            break;
        case Taken::New:
            progress = true;
            stuck = false;
            break;
        case Taken::Seen:
            break;
        }
    }
    if (stuck)
        return {PollOutcome::Stuck, 0};
    return {progress ? PollOutcome::Progress : PollOutcome::Idle, 0};
}

void TelegramPoller::pollTelegram(std::stop_token stop, const TelegramForward& forward,
                                  const ReactionHandler& onReactionAdded) {
    int failures = 0;
    while (!stop.stop_requested()) {
        forwardReady(albums_.Due(), forward);
        const auto started = std::chrono::steady_clock::now();
        PollOutcome outcome{PollOutcome::Failed, 0};
        try {
            outcome = pollTelegramOnce(stop, forward, onReactionAdded);
        } catch (const std::exception& e) {
            log::Logf("[Telegram] getUpdates error: {}", e.what());
        } catch (...) {
            log::Write("[Telegram] getUpdates error: unknown exception");
        }
        if (outcome.Kind == PollOutcome::Stopped)
            break;

        std::chrono::milliseconds wait{0};
        if (outcome.Kind == PollOutcome::Failed || outcome.Kind == PollOutcome::Stuck) {
            // Retry the first failure at once, then back off so a dead network is no busy loop.
            if (failures > 0) {
                wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                    platform::RepeatPolicy::Backoff(failures));
            }
            if (outcome.RetryAfter > 0)
                wait = std::chrono::seconds(std::min<std::int64_t>(outcome.RetryAfter, 3600));
            ++failures;
        } else {
            if (failures > 0)
                log::Logf("[Telegram] getUpdates works again after {} errors", failures);
            failures = 0;
        }
        // A server that answers a long poll at once, with nothing new, is asked at most about
        // once a second.
        if (outcome.Kind == PollOutcome::Idle || outcome.Kind == PollOutcome::Stuck) {
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            wait = std::max(wait, kMinIdlePollInterval - elapsed);
        }
        // While updates wait for their relays a poll answers at once with them: the next one
        // goes when they are all done (and can be confirmed), or after the idle pause, so
        // that new updates are still taken in while a destination is slow.
        if ((outcome.Kind == PollOutcome::Progress || outcome.Kind == PollOutcome::Idle) &&
            ledger_.Waiting()) {
            const auto held = untilAlbumDue(std::max(wait, kMinIdlePollInterval));
            settings_.Progress->Tick(held);
            ledger_.WaitUntilDone(stop, held);
            continue;
        }
        // A back-off or the service's retry_after is kept whole; an album due meanwhile goes at
        // its time.
        settings_.Progress->Tick(wait);
        pauseClosingAlbums(stop, wait, forward);
    }
    // A stop relays the albums being gathered: their updates are confirmed with them.
    forwardReady(albums_.CloseAll(), forward);
}

} // namespace velmora
