/*
 * Reports the state of the service to its manager over a Unix datagram socket named in the
 * environment. The constructor checks the name, opens the socket and reads the watchdog settings;
 * if any step before that fails, fd_ stays empty and Send returns at once. Send builds the socket
 * address afresh for each message, and the one thing it changes in the object is an atomic flag.
 */
#include "src/app/service_notify.h"

#include "platform/base/log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace velmora {
namespace {

std::optional<long long> positive(std::string_view digits) {
    long long value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The digits must fill the whole value, so "", "30s" and "0" all give nothing.
    if (ec != std::errc() || end != digits.data() + digits.size() || value <= 0)
        return std::nullopt;
    return value;
}

} // namespace

std::optional<std::chrono::microseconds> watchdogInterval(std::string_view usec,
                                                          std::string_view pid, long ownPid) {
    auto interval = positive(usec);
    if (!interval)
        return std::nullopt;
    // Set for another process (we were started by one that was watched): not ours to ping.
    if (!pid.empty() && positive(pid) != ownPid)
        return std::nullopt;
    return std::chrono::microseconds(*interval);
}

ServiceNotifier::ServiceNotifier(const Getenv& getenv) {
    std::string socketName = getenv("NOTIFY_SOCKET");
    if (socketName.empty())
        return;
    // The name must be shorter than sun_path, which lets Send copy it without a further check.
    if ((socketName[0] != '/' && socketName[0] != '@') ||
        socketName.size() >= sizeof(sockaddr_un::sun_path)) {
        log::Warnf("[Service] NOTIFY_SOCKET is not a socket address the manager would use; "
                   "not notifying it");
        return;
    }
    if (socketName[0] == '@')
        socketName[0] = '\0';
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        log::Warnf("[Service] cannot open a socket for NOTIFY_SOCKET: {}", std::strerror(errno));
        return;
    }
    fd_ = std::move(fd);
    address_ = std::move(socketName);
    watchdog_ = watchdogInterval(getenv("WATCHDOG_USEC"), getenv("WATCHDOG_PID"),
                                 static_cast<long>(::getpid()));
}

void ServiceNotifier::Send(std::string_view state) const {
    if (!fd_)
        return;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, address_.data(), address_.size());
    // In the abstract namespace every byte counted belongs to the name, so the length must end
    // with the name; the size of the whole structure would address another socket.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    ssize_t sent;
    do {
        sent = ::sendto(fd_.Get(), state.data(), state.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&to), length);
    } while (sent < 0 && errno == EINTR);
    // The exchange lets one thread alone log the first failure.
    if (sent < 0 && !failureLogged_.exchange(true)) {
        log::Warnf("[Service] cannot notify the service manager ({}): {}", state,
                   std::strerror(errno));
    }
}

} // namespace velmora
