#include "src/app/hangup_signal.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace velmora {

Result<HangupSignal> HangupSignal::Block() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
        return Error::Fail(std::string("cannot block SIGHUP: ") + std::strerror(rc));
    int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0)
        return Error::Fail(std::string("cannot open a signalfd: ") + std::strerror(errno));
    return HangupSignal(platform::UniqueFd(fd));
}

HangupWatcher::HangupWatcher(const HangupSignal& signal, std::function<void()> onHangup)
    : onHangup_(std::move(onHangup)), stop_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this, fd = signal.Fd()] { run(fd); });
}

HangupWatcher::~HangupWatcher() {
    const std::uint64_t one = 1;
    if (!stop_ || ::write(stop_.Get(), &one, sizeof one) != sizeof one) {
        // Without its eventfd the thread cannot be woken: it is left to end with the process.
        thread_.detach();
        return;
    }
    thread_.join();
}

void HangupWatcher::run(int signalFd) {
    for (;;) {
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
        const nfds_t count = stop_ ? 2 : 1;
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (count == 2 && fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            return; // the signalfd broke: no further reloads
        // Every SIGHUP waiting is read, then one reload reads the file as it is now.
        signalfd_siginfo info{};
        bool hangup = false;
        while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            hangup = true;
        if (hangup)
            onHangup_();
    }
}

} // namespace velmora
