#pragma once

#include "platform/base/loop_progress.h"
#include "src/app/service_notify.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace velmora {

struct WatchedLoop {
    std::string_view Name; // "the Telegram poller"
    std::shared_ptr<const LoopProgress> Progress;
};

// The first loop that has not vouched for itself within `interval` (its last tick and the quiet
// it announced are both over by more than that), or nothing. Pure.
std::optional<std::string_view> stalledLoop(LoopProgress::Clock::time_point now,
                                            const std::vector<WatchedLoop>& loops,
                                            LoopProgress::Clock::duration interval);

// Sends WATCHDOG=1 every half interval for as long as every loop makes progress. A loop that
// stalls is logged once and the pings end, so the service manager restarts the service; an
// outage of a service does not count, as the loops go on waiting and retrying. Once Draining,
// pings go on regardless: a stop has limits of its own and its loops are ending.
class Watchdog {
public:
    Watchdog(const ServiceNotifier& notifier, std::chrono::microseconds interval,
             std::vector<WatchedLoop> loops);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void Draining();

private:
    void run(std::stop_token stop);

    const ServiceNotifier& notifier_;
    const std::chrono::microseconds interval_;
    const std::vector<WatchedLoop> loops_;
    std::mutex mu_;
    std::condition_variable_any wake_;
    bool draining_ = false;
    std::jthread thread_;
};

} // namespace velmora
