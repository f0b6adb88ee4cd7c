#pragma once

#include "platform/delivery/repeat_policy.h"
#include "platform/discord/discord_history.h"
#include "platform/discord/gateway/discord_gateway.h"
#include "platform/state/state_store.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace velmora {

struct CatchupSettings {
    using Clock = std::chrono::steady_clock;
    std::string ChannelID; // the channel read back
    // For the listener: with routes, every channel read back, each by a catch-up of its own
    // with its own newest message; empty, ChannelID alone.
    std::vector<std::string> Channels;
    // Set (routes): the channels read back as the table in force has them, asked at each new
    // session, so a reload's new channel is read back from the next one on.
    std::function<std::vector<std::string>()> CurrentChannels;
    std::size_t Limit = 0; // messages read back at most, per new session (CATCHUP_LIMIT)
    // Set: the newest message taken in is kept there, so a start catches up on the downtime.
    platform::StateStore* State = nullptr;
    // DELIVERY_RETRY_LIMIT: the longest the repeats of one catch-up's reads wait in all.
    Clock::duration RetryLimit{};
    // The longest live messages wait for a catch-up: past it they go, and the read goes on
    // behind them.
    Clock::duration LiveHold = std::chrono::seconds(10);
    // Set (RELAY_EDITS with the message map): the ids of the Discord messages the map holds as
    // relayed. The catch-up then also reads back the edits and deletions of relayed messages
    // of the last hour.
    std::function<std::vector<std::uint64_t>()> RelayedIDs;
    // Told when the catch-up starts waiting to repeat a read (since when) and when it stops
    // (nothing): for /healthz and the metrics.
    std::function<void(std::optional<Clock::time_point>)> OnHeld;
    // The clock and the waits of the repeats; unset, the system's, a wait ended by Stop.
    std::optional<platform::RepeatTiming> Timing;
};

// The main channel's messages the gateway could not deliver: a new session (not a resume)
// replays nothing, so after each one the channel's messages newer than the newest taken in
// are read back page by page and handed on, oldest first, before any live message of the new
// session; live messages wait for it at most LiveHold. Each message is handed on once,
// whichever way it came, by its id. With RelayedIDs, the edits and deletions of the last hour's
// relayed messages follow. Safe for concurrent use: SessionStarted on the gateway's thread,
// Handle on the handler's.
class DiscordCatchup {
public:
    // One page, one attempt (ReadDiscordHistoryPage); failure says what went wrong.
    using Reader = std::function<Result<platform::DiscordHistoryPage>(
        const std::string& channelID, const platform::DiscordHistoryQuery& query,
        platform::AttemptFailure& failure)>;
    // handle: the gateway's filter and forward for one message, new, edited or deleted.
    DiscordCatchup(CatchupSettings settings, Reader read,
                   std::function<void(const platform::DiscordMessageRecord&)> handle);
    ~DiscordCatchup();
    DiscordCatchup(const DiscordCatchup&) = delete;
    DiscordCatchup& operator=(const DiscordCatchup&) = delete;

    void SessionStarted();
    // A live message: after a catch-up in progress (or LiveHold), and only when not taken in
    // before.
    void Handle(const platform::DiscordMessageRecord& message);
    // A live edit or deletion: after a catch-up in progress (or LiveHold), so that what it read
    // back of the same message cannot follow it.
    void HandleChange(const platform::DiscordMessageRecord& message);
    // Ends the catch-up thread's waits; a read in progress ends with its transfer.
    void Stop();

private:
    using Clock = CatchupSettings::Clock;

    void run();
    void catchUp(std::uint64_t after);
    void catchUpChanges(std::uint64_t newest);
    // One page, repeated as the budget allows; nothing when given up or stopped (why says).
    std::optional<platform::DiscordHistoryPage> readPage(const platform::DiscordHistoryQuery& query,
                                                         platform::RepeatPolicy::Budget& budget,
                                                         std::string& why);
    // False when the message of the main channel was taken in before; claims it otherwise.
    bool takeIn(const platform::DiscordMessageRecord& message);
    // Records it in the state file as taken in: only once its relay is stored, so that a crash
    // in between has it read back again. Live messages that went ahead of a catch-up are not
    // noted until it ends, so a crash meanwhile reads the gap back.
    void noteTakenIn(const platform::DiscordMessageRecord& message, bool live);
    void noteNewest(std::uint64_t id);
    // Waits while a catch-up holds live messages, at most until LiveHold is over.
    void awaitCatchup();
    // Lets the live messages go ahead of the catch-up, with a line naming the gap.
    void release(std::uint64_t after, const std::string& why);
    bool waitFor(Clock::duration duration);
    Clock::time_point now() const;
    void held(std::optional<Clock::time_point> since);

    const CatchupSettings settings_;
    const Reader read_;
    const std::function<void(const platform::DiscordMessageRecord&)> handle_;
    const platform::RepeatPolicy policy_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    bool pending_ = false;                   // guarded by mu_
    bool released_ = false;                  // guarded by mu_: live ones go ahead
    Clock::time_point holdUntil_{};          // guarded by mu_
    bool stopped_ = false;                   // guarded by mu_
    bool running_ = false;                   // guarded by mu_: worker_ catches up
    std::optional<std::uint64_t> newest_;    // guarded by mu_
    std::unordered_set<std::uint64_t> seen_; // guarded by mu_: the last kSeen ids
    std::deque<std::uint64_t> seenOrder_;    // guarded by mu_
    std::mutex handing_;                     // one message handed on at a time, in order
    std::thread worker_;                     // guarded by mu_; one per catch-up
};

} // namespace velmora
