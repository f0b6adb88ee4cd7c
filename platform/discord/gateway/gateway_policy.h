#pragma once

#include "platform/base/result.h"

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// What the client does after the gateway closed the connection with a code.
enum class GatewayCloseAction {
    Resume,   // reconnect and resume the session
    Identify, // reconnect with a fresh session
    Stop,     // the code is final: reconnecting cannot help
};

struct GatewayCloseVerdict {
    GatewayCloseAction Action = GatewayCloseAction::Resume;
    std::string_view Name;   // "disallowed intents"; empty for codes the gateway does not define
    std::string_view Advice; // for final codes: what the operator has to fix
};

// Discord's close-code table: 4004 and 4010..4014 are final, 4007 and 4009 need a new session,
// everything else (1000-range codes, other 4000-range codes) may resume.
GatewayCloseVerdict ClassifyGatewayClose(int code);

// Delays between connection attempts: none before the first, then `initial`, doubling up to
// `max`. Reset after a session was established. Not thread-safe.
class GatewayBackoff {
public:
    GatewayBackoff(std::chrono::seconds initial, std::chrono::seconds max);
    std::chrono::seconds Next();
    void Reset() { attempts_ = 0; }

private:
    std::chrono::seconds initial_;
    std::chrono::seconds max_;
    int attempts_ = 0;
};

// When the next connection attempt may start. Times are passed in, so tests move the clock.
// - After a connection that ended, the back-off of GatewayBackoff; it starts again from "at
//   once" only after a session stayed up for kStableSession, so a server that drops every
//   fresh session (a Reconnect right after READY, say) cannot cause a reconnect storm.
// - After an Invalid Session (op 9), a random wait of 1 to 5 s instead, as Discord asks.
// - An attempt that will identify waits until kIdentifyInterval has passed since the last
//   Identify, and until fewer than kIdentifiesPerDay were sent in the last 24 hours (Discord
//   resets the token of a bot that goes past its daily session starts).
// Not thread-safe.
class GatewayPacer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kStableSession{60};
    static constexpr std::chrono::seconds kIdentifyInterval{5};
    static constexpr std::size_t kIdentifiesPerDay = 1000;

    GatewayPacer(std::chrono::seconds initialBackoff, std::chrono::seconds maxBackoff);

    // The wait before the next attempt. `identify`: it will identify rather than resume;
    // `random01` in [0, 1) places the wait after an Invalid Session.
    std::chrono::milliseconds Delay(Clock::time_point now, bool identify, double random01);
    // An Identify was sent.
    void Identified(Clock::time_point now);
    // READY or RESUMED arrived.
    void SessionUp(Clock::time_point now);
    // The connection ended; `invalidSession` when an Invalid Session ended it.
    void Ended(Clock::time_point now, bool invalidSession);

private:
    GatewayBackoff backoff_;
    std::deque<Clock::time_point> identifies_; // the last 24 hours', oldest first
    std::optional<Clock::time_point> upSince_;
    bool invalidSession_ = false;
};

// The gateway URL with the version and encoding query the client speaks ("?v=9&encoding=json",
// joined with '&' when the URL already has a query). A fragment is dropped.
std::string WithGatewayQuery(std::string_view url);

// Where a ws:// or wss:// URL points.
struct GatewayEndpoint {
    bool Secure = false;
    std::string Host;       // without brackets for IPv6 literals
    std::string Port;       // explicit or the scheme's default
    std::string HostHeader; // Host header value: host, with ":port" when not the default
    std::string Target;     // path (at least "/") and query
};

// Fails for other schemes, an empty host or a malformed port.
Result<GatewayEndpoint> ParseGatewayUrl(std::string_view url);

} // namespace velmora::platform
