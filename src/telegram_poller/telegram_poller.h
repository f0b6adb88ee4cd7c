#pragma once

#include "platform/base/loop_progress.h"
#include "platform/delivery/repeat_policy.h"
#include "platform/metrics/metrics.h"
#include "platform/telegram/telegram_client.h"
#include "platform/telegram/telegram_types.h"
#include "src/delivery/conversation.h"
#include "src/delivery/media_item.h"
#include "src/delivery/relay_ticket.h"
#include "src/telegram_poller/album_collector.h"
#include "src/telegram_poller/update_ledger.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {

// forward(message, ticket) for each Telegram message, new or (with RELAY_EDITS) edited; the
// ticket is the update's, held by every relay it causes.
using TelegramForward = std::function<void(const TelegramIncoming&, RelayTicketPtr)>;
// onReactionAdded(chatID, messageID, reaction, updateID, index among the added, ticket).
using ReactionHandler = std::function<void(std::int64_t, std::int64_t, const std::string&,
                                           std::int64_t, std::size_t, RelayTicketPtr)>;
// With RELAY_REACTIONS, each change of reactions first: true when it was taken as reactions to
// carry across, false when the added ones go to onReactionAdded as before.
using ReactionChangeHandler = std::function<bool(const TelegramReactionChange&, RelayTicketPtr)>;

struct TelegramPollerSettings {
    // Chats whose messages and reactions are relayed; empty relays every chat.
    std::vector<std::int64_t> AllowedChats;
    std::shared_ptr<platform::Metrics> Metrics = std::make_shared<platform::Metrics>();
    // Ticked as the loop goes round, for the service watchdog.
    std::shared_ptr<LoopProgress> Progress = std::make_shared<LoopProgress>();
    // Stickers (as their image) and video notes are carried as files too.
    bool RelayStickers = false;
    // RELAY_EDITS: edited_message is asked for too. RELAY_REPLIES: replies say what they answer.
    bool RelayEdits = false;
    bool RelayReplies = false;
    // A message's text goes on as Discord markdown made from its entities (RELAY_FORMATTING).
    bool RelayFormatting = false;
    // RELAY_REACTIONS: message_reaction_count is asked for too, and changes of reactions go to
    // the change handler; the bot's own are dropped.
    bool RelayReactions = false;
    // Some route's formatting differs from RelayFormatting, or a reload may bring one: texts
    // go on in both forms (TelegramIncoming::OtherForm).
    bool BothForms = false;
};

// The Telegram side: long-polls getUpdates on a thread of its own, traces each update, hands
// messages to forward and each added reaction to onReactionAdded, which only queue relays, so
// polls go on while deliveries are repeated. The only owner of the offset and of its
// confirmation (UpdateLedger). Start, Stop and Confirm are called from one thread.
class TelegramPoller {
public:
    TelegramPoller(std::shared_ptr<platform::TelegramClient> telegram,
                   TelegramPollerSettings settings);
    ~TelegramPoller();
    TelegramPoller(const TelegramPoller&) = delete;
    TelegramPoller& operator=(const TelegramPoller&) = delete;

    // Starts the poller thread and returns at once.
    // onReactionChange is used only with RelayReactions.
    void Start(TelegramForward forward, ReactionHandler onReactionAdded,
               ReactionChangeHandler onReactionChange = {});
    // A stop: no new poll is sent and a poll in progress is cut; the update being handled is
    // finished. Returns whether the poller ended by the deadline.
    bool Stop(std::chrono::steady_clock::time_point deadline);
    // getUpdates with the offset that confirms every update finished (all its relays delivered
    // or logged as lost) before the oldest one still waiting, and timeout 0, so a restart does
    // not receive them again. Nothing to do (no error) before the first update.
    Error Confirm();

    // Text (Discord markdown with RELAY_FORMATTING) and media of a Telegram message: each file
    // by its file_id, kind, name and size, the largest size of a photo; the links are asked for
    // at delivery (TelegramSending::FileLink).
    std::pair<std::string, std::vector<MediaItem>>
    telegramMessagePayload(const platform::telegramMessage* message) const;

private:
    // The files a message carries, by their file_ids.
    std::vector<MediaItem> messageMedia(const platform::telegramMessage& message) const;
    // A message's text as it goes on, markdown or plain; an album member without one gives its
    // caption, which the album's text is made of.
    std::string textAs(const platform::telegramMessage& message, bool markdown) const;
    struct PollOutcome {
        enum { Progress, Idle, Stuck, Failed, Stopped } Kind;
        std::int64_t RetryAfter; // seconds the service asked to wait, 0 for none
    };
    void pollTelegram(std::stop_token stop, const TelegramForward& forward,
                      const ReactionHandler& onReactionAdded);
    PollOutcome pollTelegramOnce(std::stop_token stop, const TelegramForward& forward,
                                 const ReactionHandler& onReactionAdded);
    // Takes one element of a getUpdates answer in (unless it was seen) and hands it on.
    enum class Taken { New, Seen, Undecodable };
    Taken takeIn(const std::string& raw, const TelegramForward& forward,
                 const ReactionHandler& onReactionAdded);
    void handleTelegramUpdate(const platform::telegramRawUpdate& update, std::string_view raw,
                              const TelegramForward& forward,
                              const ReactionHandler& onReactionAdded, const RelayTicketPtr& ticket);
    // A message as it is relayed: its payload, and what it answers when replies are on.
    TelegramIncoming incoming(const platform::telegramMessage& message, std::int64_t updateID,
                              bool edited);
    // Hands on what the album collector let go, each on its own: one that fails fails alone.
    void forwardReady(std::vector<AlbumCollector::Ready> ready, const TelegramForward& forward);
    // How long the loop may wait while an album is gathered: briefly, and never past its window.
    std::chrono::milliseconds untilAlbumDue(std::chrono::milliseconds wait) const;
    // Sleeps for wait unless a stop comes first, relaying the albums that fall due meanwhile.
    void pauseClosingAlbums(std::stop_token stop, std::chrono::milliseconds wait,
                            const TelegramForward& forward);
    // With RELAY_REACTIONS: a change of reactions for the change handler; true when it took
    // it (or it was the bot's own).
    bool reactionChanged(const platform::telegramMessageReactionUpdated& reaction,
                         std::int64_t updateID, const RelayTicketPtr& ticket);
    void reactionTotals(const platform::telegramMessageReactionCountUpdated& counts,
                        std::int64_t updateID, const RelayTicketPtr& ticket);

    const std::shared_ptr<platform::TelegramClient> telegram_;
    const TelegramPollerSettings settings_;
    // Which updates were taken in and which are finished: the offset and its confirmation.
    UpdateLedger ledger_;
    // Albums being gathered; only the poller's thread touches it.
    AlbumCollector albums_;
    // Set by Start, before the thread, and only read after.
    ReactionChangeHandler onReactionChange_;
    std::future<void> ended_;
    std::jthread thread_;
};

} // namespace velmora
