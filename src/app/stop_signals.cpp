#include "src/app/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velmora {
namespace {

sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

} // namespace

Result<StopSignals> StopSignals::Block() {
    sigset_t set = stopSet();
    if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
        return Error::Fail(std::string("cannot block SIGTERM and SIGINT: ") + std::strerror(rc));
    int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (fd < 0)
        return Error::Fail(std::string("cannot open a signalfd: ") + std::strerror(errno));
    return StopSignals(platform::UniqueFd(fd));
}

int StopSignals::read() {
    signalfd_siginfo info{};
    for (;;) {
        ssize_t n = ::read(fd_.Get(), &info, sizeof info);
        if (n == static_cast<ssize_t>(sizeof info))
            return static_cast<int>(info.ssi_signo);
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            return SIGTERM; // the descriptor broke: treat it as a request to stop
    }
}

std::optional<int> StopSignals::WaitOr(int fd) {
    for (;;) {
        pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {fd, POLLIN, 0}};
        int rc = ::poll(fds, 2, -1);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (fds[0].revents & POLLIN)
            return read();
        if (fds[1].revents)
            return std::nullopt;
    }
}

const char* signalName(int signal) {
    switch (signal) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    default:
        return "a signal";
    }
}

} // namespace velmora
