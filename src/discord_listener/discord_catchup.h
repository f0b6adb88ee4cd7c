#pragma once

#include "platform/discord/discord_history.h"
#include "platform/discord/gateway/discord_gateway.h"
#include "platform/state/state_store.h"
#include "src/discord_listener/discord_listener.h"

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

namespace velmora {

struct CatchupSettings {
    std::string ChannelID; // the main channel; the only one read back
    std::size_t Limit = 0; // messages read back at most, per new session (CATCHUP_LIMIT)
    // Set: the newest message taken in is kept there, so a start catches up on the downtime.
    platform::StateStore* State = nullptr;
    // The first wait after a failed read, doubling; a 429's own wait is taken when longer.
    std::chrono::milliseconds FirstRetry{1000};
    int Attempts = 5; // reads of one catch-up, at most
};

// The main channel's messages the gateway could not deliver: a new session (not a resume)
// replays nothing, so after each one the channel's messages newer than the newest taken in
// are read back and handed on, oldest first, before any live message of the new session (the
// handler waits meanwhile). Each message is handed on once, whichever way it came, by its id.
// Safe for concurrent use: SessionStarted on the gateway's thread, Handle on the handler's.
class DiscordCatchup {
public:
    using Reader = std::function<platform::DiscordHistory(const std::string& channelID,
                                                          std::uint64_t after, std::size_t limit)>;
    // handle: the gateway's filter and forward for one message.
    DiscordCatchup(CatchupSettings settings, Reader read,
                   std::function<void(const platform::DiscordMessageCreate&)> handle);
    ~DiscordCatchup();
    DiscordCatchup(const DiscordCatchup&) = delete;
    DiscordCatchup& operator=(const DiscordCatchup&) = delete;

    void SessionStarted();
    // A live message: after a catch-up in progress, and only when not taken in before.
    void Handle(const platform::DiscordMessageCreate& message);
    // Ends the catch-up thread's waits; a read in progress ends with its transfer.
    void Stop();

private:
    void run();
    void catchUp(std::uint64_t after);
    // False when the message of the main channel was taken in before; claims it otherwise.
    bool takeIn(const platform::DiscordMessageCreate& message);
    // Records it in the state file as taken in: only once its relay is stored, so that a crash
    // in between has it read back again.
    void noteTakenIn(const platform::DiscordMessageCreate& message);
    bool waitFor(std::chrono::steady_clock::duration duration);

    const CatchupSettings settings_;
    const Reader read_;
    const std::function<void(const platform::DiscordMessageCreate&)> handle_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    bool pending_ = false;                   // guarded by mu_
    bool stopped_ = false;                   // guarded by mu_
    std::optional<std::uint64_t> newest_;    // guarded by mu_
    std::unordered_set<std::uint64_t> seen_; // guarded by mu_: the last kSeen ids
    std::deque<std::uint64_t> seenOrder_;    // guarded by mu_
    std::mutex handing_;                     // one message handed on at a time, in order
    std::thread worker_;
};

} // namespace velmora
