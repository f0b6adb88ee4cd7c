#pragma once

#include "platform/base/result.h"
#include "platform/base/unique_fd.h"

#include <functional>
#include <thread>

namespace velmora {

// SIGHUP, the reload's signal, taken through a signalfd of its own: its default would end the
// process, and it never reaches the stop's signals (StopSignals), so a reload cannot be taken
// for a stop.
class HangupSignal {
public:
    // Blocks SIGHUP in the calling thread; threads started afterwards inherit the mask. Call
    // before any thread is started, beside StopSignals::Block.
    static Result<HangupSignal> Block();

    int Fd() const { return fd_.Get(); }

private:
    explicit HangupSignal(platform::UniqueFd fd) : fd_(std::move(fd)) {}

    platform::UniqueFd fd_;
};

// Runs `onHangup` on a thread of its own for each SIGHUP from its start on (one that came while
// the process was starting included: it waited in the signalfd). SIGHUPs that come together
// while one runs are taken as one. The destructor ends the thread, after a run in progress.
class HangupWatcher {
public:
    HangupWatcher(const HangupSignal& signal, std::function<void()> onHangup);
    ~HangupWatcher();
    HangupWatcher(const HangupWatcher&) = delete;
    HangupWatcher& operator=(const HangupWatcher&) = delete;

private:
    void run(int signalFd);

    std::function<void()> onHangup_;
    platform::UniqueFd stop_; // an eventfd: readable once the destructor asks the thread to end
    std::thread thread_;
};

} // namespace velmora
