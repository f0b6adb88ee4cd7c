#pragma once

#include "platform/base/result.h"
#include "platform/discord/gateway/discord_gateway.h"
#include "platform/discord/gateway/gateway_payload.h"
#include "platform/discord/gateway/gateway_policy.h"
#include "platform/discord/gateway/gateway_transport.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora::platform {

// What survives a dropped connection so the next one can resume.
struct GatewayResumeState {
    std::string SessionID;
    std::string ResumeUrl; // READY's resume_gateway_url; empty: resume through the main URL
    std::optional<std::int64_t> Sequence;
    std::string UserID; // the bot's own, as READY named it

    bool CanResume() const { return !SessionID.empty() && Sequence.has_value(); }
    void Forget() { *this = GatewayResumeState{}; }
};

// What the handlers have yet to finish: events waiting for a thread, and the bytes held by
// those and the ones running.
struct GatewayBacklog {
    std::size_t Events = 0;
    std::size_t Bytes = 0;

    // Either at its limit: reads pause.
    bool Full(const GatewayBacklog& limit) const {
        return Events >= limit.Events || Bytes >= limit.Bytes;
    }
    // Both down to half: reads go on.
    bool Room(const GatewayBacklog& limit) const {
        return Events <= limit.Events / 2 && Bytes <= limit.Bytes / 2;
    }
};

// How one connection ended.
struct GatewayAttempt {
    bool ReachedHello = false;
    bool Established = false;    // READY or RESUMED arrived
    bool Final = false;          // a close code reconnecting cannot fix
    bool InvalidSession = false; // an Invalid Session (op 9) ended it
    Error Failure;               // why it ended, for the log
};

// One gateway connection: handshake, Identify or Resume, heartbeats, dispatches. Lives on the
// gateway's I/O thread; all members are touched there only, so it needs no locks.
class GatewayConnection : public std::enable_shared_from_this<GatewayConnection> {
public:
    struct Hooks {
        std::function<void()> OnIdentify; // an Identify is being sent
        std::function<void(bool resumed)> OnEstablished;
        std::function<void(DiscordMessageRecord)> OnMessage;
        std::function<void(const DiscordGuildEvent&)> OnGuildEvent; // unset: not decoded
        // What waits for the handlers; at BacklogLimit reads pause until it is down to half.
        std::function<GatewayBacklog()> Backlog;
        GatewayBacklog BacklogLimit;
        std::shared_ptr<LoopProgress> Progress = std::make_shared<LoopProgress>();
    };

    // `resume` is the gateway's state, updated as dispatches arrive; it must outlive the
    // connection. `jitter` in [0, 1) delays the first heartbeat by that share of the interval.
    GatewayConnection(boost::asio::any_io_executor executor, const GatewaySettings& settings,
                      GatewayResumeState& resume, Hooks hooks, bool resuming, double jitter);

    // Runs the connection to its end. The handshake and the wait for READY / RESUMED must
    // finish by `deadline`.
    boost::asio::awaitable<GatewayAttempt> Run(GatewayEndpoint endpoint,
                                               std::chrono::steady_clock::time_point deadline);

    // Ends the connection at once (the client is stopping).
    void Shutdown();
    // Ends the connection with a WebSocket close frame (1000: the session ends with it), then
    // calls `done`. Handles nothing more meanwhile.
    void Close(std::function<void()> done);

private:
    enum class Next { Resume, Identify, Stop };

    void handlePayload(GatewayFrame frame);
    void handleHello(const GatewayEnvelope& envelope);
    void handleDispatch(GatewayEnvelope& envelope);
    void markEstablished(bool resumed);
    void endFromRead(const Error& readError);
    void end(Error reason, Next next);
    void send(std::string text);
    boost::asio::awaitable<void> writeQueued(std::shared_ptr<GatewayConnection> self);
    boost::asio::awaitable<void> heartbeat(std::shared_ptr<GatewayConnection> self);
    boost::asio::awaitable<void> waitForRoom();
    void taskFailed(const std::exception_ptr& exception);

    boost::asio::any_io_executor executor_;
    const GatewaySettings& settings_;
    GatewayResumeState& resume_;
    Hooks hooks_;
    bool resuming_;
    double jitter_;

    std::unique_ptr<GatewayTransport> transport_;
    boost::asio::steady_timer watchdog_;
    boost::asio::steady_timer heartbeatTimer_;
    boost::asio::steady_timer roomTimer_;
    bool readsPaused_ = false;
    std::deque<std::string> outbox_;
    bool writing_ = false;

    std::chrono::milliseconds interval_{0};
    bool ackPending_ = false; // a heartbeat of the timer waits for its acknowledgement
    GatewayAttempt outcome_;
    bool ended_ = false;
};

} // namespace velmora::platform
