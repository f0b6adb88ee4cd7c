#pragma once

#include "src/bridge/bridge.h"
#include "src/relay/relay_tracker.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace velmora {

struct StopOutcome {
    std::size_t Abandoned = 0; // relays still running at the deadline
    bool OffsetConfirmed = false;
    // Every thread that runs relays has ended, so the bridge may be destroyed.
    bool Quiet = false;
};

// A clean stop: no new poll and no new gateway event; the relays in flight (queued in the
// outboxes or being delivered) may finish until the deadline (the rest are logged as abandoned and
// their transfers cancelled); the Telegram offset of everything taken in is confirmed; the gateway
// is closed with a close frame. Logs a line for each relay abandoned and for a failed confirmation.
// abandonQueued drops the relays still queued in the outboxes once they are logged. With
// `gatewayOpening` the gateway is left alone: start-up is still opening it on its own thread, no
// event has been received, and the process exits without destroying the bridge.
StopOutcome stopBridge(Bridge& bridge, RelayTracker& tracker,
                       std::chrono::steady_clock::time_point deadline,
                       std::chrono::seconds stopTimeout,
                       const std::function<void()>& abandonQueued = {},
                       bool gatewayOpening = false);

} // namespace velmora
