#pragma once

#include "platform/base/result.h"

#include <atomic>
#include <functional>
#include <thread>

namespace velmora {

// SIGHUP, the reload's signal. Blocked in every thread and taken by a thread of its own with
// sigwait: its default would end the process, and it never reaches the stop's signalfd
// (StopSignals), so a reload cannot be taken for a stop. It costs no descriptor.
//
// Blocks SIGHUP in the calling thread; threads started afterwards inherit the mask. Call
// before any thread is started, beside StopSignals::Block.
Error BlockHangup();

// Runs `onHangup` on a thread of its own for each SIGHUP from its start on (one that came while
// the process was starting included: it waited, pending). SIGHUPs that come while one runs are
// taken as one. The destructor ends the thread, after a run in progress. Needs BlockHangup.
class HangupWatcher {
public:
    explicit HangupWatcher(std::function<void()> onHangup);
    ~HangupWatcher();
    HangupWatcher(const HangupWatcher&) = delete;
    HangupWatcher& operator=(const HangupWatcher&) = delete;

private:
    void run();

    std::function<void()> onHangup_;
    std::atomic<bool> ending_{false};
    std::thread thread_;
};

} // namespace velmora
