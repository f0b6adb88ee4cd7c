#include "src/app/stop.h"

#include "platform/base/log.h"

#include <future>

namespace velmora {
namespace {

// After cancelling their transfers, relays get this long to unwind (and remove their files).
constexpr std::chrono::seconds kUnwindLimit{3};

} // namespace

StopOutcome stopBridge(Bridge& bridge, RelayTracker& tracker,
                       std::chrono::steady_clock::time_point deadline,
                       std::chrono::seconds stopTimeout, const std::function<void()>& abandonQueued,
                       bool gatewayOpening) {
    StopOutcome outcome;
    auto stopDiscord = [&bridge, gatewayOpening](std::chrono::steady_clock::time_point until) {
        return gatewayOpening || bridge.StopDiscordListener(until);
    };
    // Both sides stop taking work at once; each then waits for its own handlers.
    auto discord =
        std::async(std::launch::async, [&stopDiscord, deadline] { return stopDiscord(deadline); });
    bool pollerEnded = bridge.StopTelegramListener(deadline);
    bool handlersEnded = discord.get();
    bool relaysEnded = tracker.WaitIdle(deadline);

    // Before any cancellation, which would fail this request too.
    if (Error error = bridge.ConfirmTelegramOffset()) {
        log::Warnf("[Stop] could not confirm the Telegram updates handled: {}; they may be "
                   "relayed again after a restart",
                   error.Text());
    } else {
        outcome.OffsetConfirmed = true;
    }

    if (relaysEnded && pollerEnded && handlersEnded) {
        // Nothing is relayed any more; a gateway URL request still waiting must not hold up
        // the gateway's thread as it is joined.
        bridge.CancelTransfers();
        outcome.Quiet = true;
        return outcome;
    }
    auto left = tracker.InFlight();
    outcome.Abandoned = left.size();
    for (const auto& relay : left)
        log::Errorf("[Stop] abandoned after {} s: {}", stopTimeout.count(), relay);
    if (abandonQueued)
        abandonQueued();
    bridge.CancelTransfers();
    auto unwind = std::chrono::steady_clock::now() + kUnwindLimit;
    relaysEnded = tracker.WaitIdle(unwind);
    pollerEnded = pollerEnded || bridge.StopTelegramListener(unwind);
    handlersEnded = handlersEnded || stopDiscord(unwind);
    outcome.Quiet = relaysEnded && pollerEnded && handlersEnded;
    return outcome;
}

} // namespace velmora
