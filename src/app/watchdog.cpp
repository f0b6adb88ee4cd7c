/*
 * Runs one thread that checks the watched loops and pings the service manager only while none of
 * them is overdue. That thread holds mu_ except while it waits on wake_, where Draining and the
 * destructor reach it. After a stall it waits there without pinging until draining begins or a
 * stop is requested.
 */
#include "src/app/watchdog.h"

#include "platform/base/log.h"

namespace velmora {

// A quiet time that ends in the future gives a negative difference and passes; a loop exactly one
// interval overdue already counts as stalled.
std::optional<std::string_view> stalledLoop(LoopProgress::Clock::time_point now,
                                            const std::vector<WatchedLoop>& loops,
                                            LoopProgress::Clock::duration interval) {
    for (const auto& loop : loops) {
        if (now - loop.Progress->QuietUntil() >= interval)
            return loop.Name;
    }
    return std::nullopt;
}

// thread_ is declared last, so run starts with the other members built and is joined before they
// are destroyed.
Watchdog::Watchdog(const ServiceNotifier& notifier, std::chrono::microseconds interval,
                   std::vector<WatchedLoop> loops)
    : notifier_(notifier), interval_(interval), loops_(std::move(loops)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

Watchdog::~Watchdog() {
    thread_.request_stop();
}

void Watchdog::Draining() {
    {
        std::lock_guard lock(mu_);
        draining_ = true;
    }
    wake_.notify_all();
}

void Watchdog::run(std::stop_token stop) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
        // While draining, the loops wind down: they are not watched any more.
        if (!draining_) {
            if (auto stalled = stalledLoop(LoopProgress::Clock::now(), loops_, interval_)) {
                log::Errorf("[Service] {} has made no progress within the watchdog interval ({} "
                            "s): no more watchdog pings, the service manager will restart the "
                            "service",
                            *stalled, duration_cast<seconds>(interval_).count());
                // Only a stop (draining) may take the pings up again.
                wake_.wait(lock, stop, [this] { return draining_; });
                continue;
            }
        }
        notifier_.Send("WATCHDOG=1");
        // The predicate stays false, so Draining's notification does not shorten the pause, but a
        // stop request does. With an interval of 30 s, a ping goes out about every 15 s.
        wake_.wait_for(lock, stop, interval_ / 2, [] { return false; });
    }
}

} // namespace velmora
