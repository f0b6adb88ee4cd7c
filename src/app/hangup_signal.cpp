#include "src/app/hangup_signal.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <string>

namespace velmora {
namespace {

sigset_t hangupSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

Error BlockHangup() {
    sigset_t set = hangupSet();
    if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
        return Error::Fail(std::string("cannot block SIGHUP: ") + std::strerror(rc));
    return {};
}

HangupWatcher::HangupWatcher(std::function<void()> onHangup)
    : onHangup_(std::move(onHangup)), thread_([this] { run(); }) {}

HangupWatcher::~HangupWatcher() {
    ending_ = true;
    // A SIGHUP of its own wakes the thread's sigwait; SIGHUP is blocked there, so it only waits.
    if (pthread_kill(thread_.native_handle(), SIGHUP) != 0) {
        thread_.detach(); // cannot be woken: it ends with the process
        return;
    }
    thread_.join();
}

void HangupWatcher::run() {
    const sigset_t set = hangupSet();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0 || ending_)
            return;
        onHangup_();
    }
}

} // namespace velmora
