#include "src/app/stop.h"

#include "platform/base/log.h"
#include "platform/base/unique_fd.h"
#include "src/app/exit_status.h"

#include <fmt/core.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <future>
#include <thread>

namespace velmora {
namespace {

// After cancelling their transfers, relays get this long to unwind (and remove their files).
constexpr std::chrono::seconds kUnwindLimit{3};
// How long a stop while preparing waits for start-up's thread to notice.
constexpr std::chrono::seconds kPreparingLimit{3};
// What a stop may take beyond STOP_TIMEOUT: the confirmation of the Telegram offset (its own
// limit is 10 s) and the unwinding of cancelled transfers.
constexpr std::chrono::seconds kStopMargin{15};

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
    auto left = tracker.GiveUp();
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

void leaveAtOnce(int status, const std::function<void()>& flushState) {
    if (flushState)
        flushState();
    std::_Exit(status);
}

void stopWhilePreparing(const ServiceNotifier& notifier, std::string_view cause,
                        const std::future<void>& startEnded) {
    notifier.Send("STOPPING=1");
    const bool ended = startEnded.wait_for(kPreparingLimit) == std::future_status::ready;
    log::Logf("Velmora stopped {} before it was running", cause);
    if (!ended)
        leaveAtOnce(kExitStopped, {});
}

int stopProcess(const StopWork& work, StopSignals& signals, const ServiceNotifier& notifier,
                Watchdog* watchdog, std::string_view cause, bool opening, bool announced,
                int status) {
    notifier.Send("STOPPING=1");
    // The relays' limit, then the confirmation of the Telegram offset and the unwinding of
    // cancelled transfers.
    const auto bound = work.timeout + kStopMargin;
    notifier.Send(
        fmt::format("EXTEND_TIMEOUT_USEC={}",
                    std::chrono::duration_cast<std::chrono::microseconds>(bound).count()));
    if (watchdog)
        watchdog->Draining();
    // What still waits in the state file stays there for the next start.
    if (work.stopFeeding)
        work.stopFeeding();
    log::Logf("Stopping {}: taking no new messages, waiting up to {} s for {} relay(s) in "
              "flight",
              cause, work.timeout.count(), work.tracker.InFlight().size());
    const auto deadline = std::chrono::steady_clock::now() + work.timeout;

    platform::UniqueFd done(::eventfd(0, EFD_CLOEXEC));
    StopOutcome outcome;
    std::thread stopper([&] {
        outcome = stopBridge(work.bridge, work.tracker, deadline, work.timeout, work.abandonQueued,
                             opening);
        std::uint64_t one = 1;
        if (done)
            (void)!::write(done.Get(), &one, sizeof one);
    });
    // Without an eventfd the stop still runs; only a second signal cannot cut it short.
    if (done) {
        if (auto again = signals.WaitOr(done.Get())) {
            log::Warnf("Second {} during the stop: exiting at once", signalName(*again));
            leaveAtOnce(kExitFailure, work.flushState);
        }
    }
    stopper.join();

    std::string summary = fmt::format(
        "Velmora stopped {}{}: {}, {}", cause, announced ? "" : " before it was running",
        outcome.Abandoned == 0 ? std::string("every relay in flight finished")
                               : fmt::format("{} relay(s) abandoned", outcome.Abandoned),
        outcome.OffsetConfirmed ? "Telegram updates confirmed" : "Telegram updates not confirmed");
    const log::Level level = status == kExitStopped ? log::Level::Info : log::Level::Error;
    if (!outcome.Quiet || opening) {
        log::Write(level, outcome.Quiet ? summary
                                        : summary + "; a relay did not end, its temporary "
                                                    "files may remain");
        leaveAtOnce(status, work.flushState);
    }
    log::Write(level, summary);
    return status;
}

} // namespace velmora
