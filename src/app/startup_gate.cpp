#include "src/app/startup_gate.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace velmora {

StartupGate::StartupGate() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StartupGate::wake() const {
    std::uint64_t one = 1;
    if (wake_)
        (void)!::write(wake_.Get(), &one, sizeof one);
}

void StartupGate::Drain() const {
    std::uint64_t count = 0;
    if (wake_)
        (void)!::read(wake_.Get(), &count, sizeof count);
}

StartupGate::Phase StartupGate::RequestStop() {
    std::lock_guard lock(mu_);
    stopRequested_ = true;
    if (phase_ == Phase::Preparing && cut_)
        cut_();
    return phase_;
}

bool StartupGate::StopRequested() const {
    std::lock_guard lock(mu_);
    return stopRequested_;
}

void StartupGate::CutShortBy(std::function<void()> cut) {
    std::lock_guard lock(mu_);
    cut_ = std::move(cut);
    if (stopRequested_ && phase_ == Phase::Preparing && cut_)
        cut_();
}

bool StartupGate::Enter(Phase phase, const std::function<void()>& atEntry) {
    {
        std::lock_guard lock(mu_);
        if (stopRequested_)
            return false;
        if (atEntry)
            atEntry();
        phase_ = phase;
    }
    wake();
    return true;
}

void StartupGate::Fail(int status) {
    {
        std::lock_guard lock(mu_);
        phase_ = Phase::Failed;
        status_ = status;
    }
    wake();
}

void StartupGate::Final(std::string reason) {
    {
        std::lock_guard lock(mu_);
        if (!final_)
            final_ = std::move(reason);
    }
    wake();
}

StartupGate::Phase StartupGate::Current() const {
    std::lock_guard lock(mu_);
    return phase_;
}

int StartupGate::FailureStatus() const {
    std::lock_guard lock(mu_);
    return status_;
}

std::optional<std::string> StartupGate::FinalReason() const {
    std::lock_guard lock(mu_);
    return final_;
}

} // namespace velmora
