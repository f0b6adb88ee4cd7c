#pragma once

#include "src/app/service_notify.h"
#include "src/app/stop_signals.h"
#include "src/app/watchdog.h"
#include "src/bridge/bridge.h"
#include "src/relay/relay_tracker.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <string>
#include <string_view>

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

// A stop before anything was taken in (settings, the token check, the webhook): tells the
// service manager, waits a moment for start-up's thread (startEnded), whose transfers the stop
// cancelled, and logs "Velmora stopped <cause> before it was running". Returns once that thread
// ended; leaves at once with kExitStopped when it is still held (a rate limit's wait no
// cancellation cuts), as nothing is lost then.
void stopWhilePreparing(const ServiceNotifier& notifier, std::string_view cause,
                        const std::future<void>& startEnded);

// What the stop of a running bridge works on, beside the bridge and its relays.
struct StopWork {
    Bridge& bridge;
    RelayTracker& tracker;
    std::chrono::seconds timeout;        // STOP_TIMEOUT
    std::function<void()> stopFeeding;   // no further relay is taken from the state file
    std::function<void()> abandonQueued; // drops the relays still queued in the outboxes
    std::function<void()> flushState;    // commits the writes waiting in the state file
};

// The one owner of the stop once start-up reached the listeners: tells the service manager
// (STOPPING=1, and how long it may take), stops the bridge (stopBridge) while a second signal
// is watched for, and logs the summary line. Returns status; a second signal leaves at once
// with status 1, and a stop that leaves a thread running in the bridge (a relay stuck outside
// any transfer, or start-up still opening the gateway: `opening`) leaves with status once the
// summary is logged. `announced`: the running line was logged.
int stopProcess(const StopWork& work, StopSignals& signals, const ServiceNotifier& notifier,
                Watchdog* watchdog, std::string_view cause, bool opening, bool announced,
                int status);

// The one way out that skips destructors, for the cases above where a thread may still be using
// what they would take down. The writes waiting in the state file are committed first
// (flushState), so the relays delivered are not delivered again after the next start.
[[noreturn]] void leaveAtOnce(int status, const std::function<void()>& flushState);

} // namespace velmora
