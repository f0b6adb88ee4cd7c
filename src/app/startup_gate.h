#pragma once

#include "platform/base/unique_fd.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace velmora {

// Where start-up is, shared by the thread that starts the bridge and the main thread that waits
// for signals meanwhile, so that a stop at any moment is handled at once. Every change wakes the
// main thread through an eventfd. Safe from any thread.
class StartupGate {
public:
    enum class Phase {
        Preparing, // settings, the token check: nothing is running yet
        Starting,  // the listeners are starting: Telegram may be polled, the gateway is opening
        Running,   // start-up is over (the running line was logged, unless a stop came first)
        Failed,    // start-up ended with a fatal line
    };

    StartupGate();

    // The main thread's side.
    int WakeFd() const { return wake_.Get(); }
    void Drain() const;
    // A stop was asked for: start-up goes no further. Returns the phase it had reached; while
    // Preparing, start-up's waits are cut short first (see CutShortBy).
    Phase RequestStop();
    bool StopRequested() const;

    // The start-up thread's side. Returns false when a stop was asked for first, so the caller
    // goes no further; otherwise runs `atEntry` before a stop can see the new phase.
    bool Enter(Phase phase, const std::function<void()>& atEntry = {});
    void Fail(int status);
    // What ends start-up's waits while Preparing (the token check's transfer), so a stop then
    // can wait for the start-up thread; run at once when a stop came already.
    void CutShortBy(std::function<void()> cut);

    // A close code the gateway cannot get past; any thread.
    void Final(std::string reason);

    Phase Current() const;
    int FailureStatus() const;
    std::optional<std::string> FinalReason() const;

private:
    void wake() const;

    mutable std::mutex mu_;
    Phase phase_ = Phase::Preparing;
    bool stopRequested_ = false;
    std::function<void()> cut_;
    int status_ = 0;
    std::optional<std::string> final_;
    platform::UniqueFd wake_;
};

} // namespace velmora
