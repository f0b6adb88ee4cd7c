/*
 * Receives Telegram updates by long polling on a thread of its own. StartTelegramListener starts
 * the thread, pollTelegram asks for batches and decodes them, and handleUpdate passes messages to
 * forward and added reactions to onReactionAdded. Both callbacks run on the poller thread, so a
 * slow one delays the next poll. The stop token ends the request, the back-off wait and the loop
 * over a batch; telegramOffset_ records how far updates were taken in.
 */
#include "src/bridge/bridge.h"

#include "platform/base/log.h"
#include "platform/telegram/telegram_json.h"
#include "platform/base/text.h"
#include "src/telegram_listener/payload.h"
#include "src/telegram_listener/reactions.h"
#include "src/telegram_listener/update_kinds.h"

#include <condition_variable>
#include <mutex>

namespace velmora {
namespace {

// Telegram leaves message_reaction out unless it is asked for by name, so dropping it here would
// silence reactions.
constexpr std::string_view kAllowedUpdates = R"(["message","message_reaction"])";
// The server holds a poll for up to 60 s; past this the connection is taken for dead.
constexpr std::chrono::seconds kPollRequestLimit{90};
// Caps only the computed wait; a delay that the server asks for may be longer.
constexpr std::chrono::seconds kMaxBackoff{30};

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
void pause(std::stop_token stop, std::chrono::seconds duration) {
    // The predicate is always false, so the wait ends only by time or by a stop request. The mutex
    // is local because it guards nothing and only serves the wait.
    if (duration.count() <= 0)
        return;
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    wake.wait_for(lock, stop, duration, [] { return false; });
}

void handleUpdate(Bridge& bridge, const platform::telegramRawUpdate& update, std::string_view raw,
                  const TelegramForward& forward, const ReactionHandler& onReactionAdded) {
    log::Logf("[Telegram][diag] update_id={} kinds={} has_message={} has_message_reaction={}",
              update.UpdateID, joinKinds(detectTelegramUpdateKinds(raw)),
              text::BoolText(update.Message.has_value()),
              text::BoolText(update.MessageReaction.has_value()));

    if (const auto& message = update.Message) {
        // forward needs the chat ID, so without a chat there is nothing to pass on. A reaction in
        // the same update is still handled below.
        if (!message->Chat) {
            log::Logf("[Telegram] message {} without a chat skipped", message->MessageID);
        } else {
            auto [messageText, media] = bridge.telegramMessagePayload(&*message);
            std::string sender = userInfo(message->From);
            log::Logf("[Telegram] {}: {}", sender, messageText);
            forward(messageText, sender, media, message->MessageID, message->Chat->ID);
        }
    }
    if (const auto& reaction = update.MessageReaction) {
        std::int64_t chatID = reaction->Chat.ID;
        log::Logf("[Telegram][diag] message_reaction chat_id={} message_id={} old={} new={}",
                  chatID, reaction->MessageID, formatTelegramReactions(reaction->OldReaction),
                  formatTelegramReactions(reaction->NewReaction));
        auto added = addedReactions(reaction->OldReaction, reaction->NewReaction);
        if (added.empty()) {
            log::Logf("[Telegram][diag] message_reaction chat_id={} message_id={} has no added "
                      "reactions",
                      chatID, reaction->MessageID);
        }
        // One call for each added reaction; an update that only removes reactions makes none.
        for (const auto& value : added) {
            log::Logf("[Telegram][diag] added reaction chat_id={} message_id={} reaction={}",
                      chatID, reaction->MessageID, text::Quote(value));
            onReactionAdded(chatID, reaction->MessageID, value);
        }
    }
}

} // namespace

void Bridge::StartTelegramListener(TelegramForward forward, ReactionHandler onReactionAdded) {
    std::promise<void> ended;
    // The future has to be taken before the promise moves into the thread's lambda. It becomes
    // ready once pollTelegram has returned, which allows a wait with a time limit that joining a
    // thread does not offer.
    pollerEnded_ = ended.get_future();
    telegramPoller_ = std::jthread([this, forward = std::move(forward),
                                    onReactionAdded = std::move(onReactionAdded),
                                    ended = std::move(ended)](std::stop_token stop) mutable {
        pollTelegram(stop, forward, onReactionAdded);
        ended.set_value();
    });
}

void Bridge::pollTelegram(std::stop_token stop, TelegramForward forward,
                          ReactionHandler onReactionAdded) {
    // 0 stands for no update seen yet; the first request then carries no offset and Telegram
    // starts at the earliest unconfirmed update.
    std::int64_t offset = 0;
    int failures = 0;
    while (!stop.stop_requested()) {
        platform::TelegramParams params;
        if (offset != 0)
            params.emplace_back("offset", std::to_string(offset));
        params.emplace_back("timeout", "60");
        params.emplace_back("allowed_updates", std::string(kAllowedUpdates));

        // A stop cuts the long poll; what was handled is confirmed by the stop.
        auto envelope = Telegram->RawRequest("getUpdates", params, kPollRequestLimit, stop);
        // Checked before the error, so a poll cut short by a stop is not counted or logged as a
        // failure.
        if (stop.stop_requested())
            break;
        // Retry the first failure at once, then back off so a dead network is no busy loop.
        auto backOff = [&](std::int64_t retryAfter) {
            std::chrono::seconds wait{0};
            // Successive failures wait 0, 1, 2, 4, 8 and 16 seconds, then 30: the shift stops at
            // 5, which gives 32, and the cap lowers it.
            if (failures > 0) {
                wait =
                    std::min(kMaxBackoff, std::chrono::seconds(1LL << std::min(failures - 1, 5)));
            }
            // The server's own delay replaces the computed one, even at the first failure.
            if (retryAfter > 0)
                wait = std::chrono::seconds(retryAfter);
            ++failures;
            pause(stop, wait);
        };
        // Covers both a request that got no answer and an answer that reports an error; only the
        // latter can carry a retry delay.
        Error error = envelope ? platform::EnvelopeError(*envelope) : envelope.error();
        if (error) {
            metrics().PollError();
            log::Logf("[Telegram] getUpdates error: {}", error.Text());
            backOff(envelope ? envelope->RetryAfter : 0);
            continue;
        }
        // An answer without a result is turned into a decoding error, so it takes the same path
        // with back-off as a malformed one.
        auto updates = envelope->HasResult ? platform::DecodeUpdateArray(envelope->Result)
                                           : Result<std::vector<std::string>>(Error::Fail(
                                                 "unexpected end of JSON input: no result"));
        if (!updates) {
            metrics().PollError();
            log::Logf("[Telegram] cannot decode updates: {}", updates.error().Text());
            backOff(0);
            continue;
        }
        // Reset only once the batch has been decoded, so repeated unreadable answers back off as
        // well.
        failures = 0;
        metrics().PollSucceeded();
        for (const auto& raw : *updates) {
            // Updates not yet handled stay with Telegram and come again after a restart.
            if (stop.stop_requested())
                break;
            auto update = platform::DecodeRawUpdate(raw);
            if (!update) {
                log::Logf("[Telegram] cannot decode update item: {}", update.error().Text());
                continue;
            }
            offset = update->UpdateID;
            // Taken in: from here it is either relayed or logged as abandoned by a stop.
            telegramOffset_.store(offset + 1);
            handleUpdate(*this, *update, raw, forward, onReactionAdded);
            offset = offset + 1;
        }
    }
}

} // namespace velmora
