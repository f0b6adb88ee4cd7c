/*
 * Sends state messages to a service manager over the Unix datagram socket named in NOTIFY_SOCKET,
 * and works out the watchdog interval from the environment. The constructor checks the address,
 * opens the socket and only then reads the watchdog variables, so without a usable socket there is
 * no interval either. Send then does nothing, and callers need not ask whether a manager is there.
 */
#include "src/app/service_notify.h"

#include "platform/base/log.h"
#include "platform/base/text.h"

#include <fmt/core.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace velmora {
namespace {

// Accepts only a whole string of digits above zero; "12a", "0" and an overflowing number all give
// nothing.
std::optional<long long> positive(std::string_view digits) {
    long long value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || value <= 0)
        return std::nullopt;
    return value;
}

} // namespace

WatchdogSetting watchdogSetting(std::string_view usec, std::string_view pid, long ownPid) {
    using std::chrono::microseconds;
    // Set for another process (we were started by one that was watched): not ours to ping.
    if (usec.empty() || (!pid.empty() && positive(pid) != ownPid))
        return {};
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(usec.data(), usec.data() + usec.size(), value);
    const bool digits = end == usec.data() + usec.size();
    // On overflow from_chars still reads past all the digits, so a huge number is told from bad
    // text and cut to the maximum.
    const bool tooLong = ec == std::errc::result_out_of_range && digits;
    if (!tooLong && (ec != std::errc() || !digits || value == 0)) {
        return {std::nullopt,
                fmt::format("[Service] WATCHDOG_USEC {} is not a whole number of microseconds "
                            "above 0; no watchdog pings",
                            text::Quote(usec))};
    }
    constexpr auto kMax = static_cast<std::uint64_t>(kMaxWatchdogInterval.count());
    constexpr auto kMin = static_cast<std::uint64_t>(kMinWatchdogInterval.count());
    if (!tooLong && value >= kMin && value <= kMax)
        return {microseconds(static_cast<microseconds::rep>(value)), ""};
    // For example, 500000 (half a second) is raised to the minimum, and the note says so.
    const microseconds taken =
        !tooLong && value < kMin ? kMinWatchdogInterval : kMaxWatchdogInterval;
    return {taken,
            fmt::format("[Service] WATCHDOG_USEC {} is outside 1 s to 24 h; the "
                        "watchdog takes {} s",
                        usec, std::chrono::duration_cast<std::chrono::seconds>(taken).count())};
}

ServiceNotifier::ServiceNotifier(const Getenv& getenv) {
    std::string socketName = getenv("NOTIFY_SOCKET");
    if (socketName.empty())
        return;
    // The length must stay below sun_path, because Send copies the address there without checking.
    if ((socketName[0] != '/' && socketName[0] != '@') ||
        socketName.size() >= sizeof(sockaddr_un::sun_path)) {
        log::Warnf("[Service] NOTIFY_SOCKET is not a socket address the manager would use; "
                   "not notifying it");
        return;
    }
    // On Linux a leading zero byte marks an abstract socket name, written as "@" in the variable.
    if (socketName[0] == '@')
        socketName[0] = '\0';
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        log::Warnf("[Service] cannot open a socket for NOTIFY_SOCKET: {}", std::strerror(errno));
        return;
    }
    fd_ = std::move(fd);
    address_ = std::move(socketName);
    WatchdogSetting watchdog = watchdogSetting(getenv("WATCHDOG_USEC"), getenv("WATCHDOG_PID"),
                                               static_cast<long>(::getpid()));
    if (!watchdog.Note.empty())
        log::Write(log::Level::Warning, watchdog.Note);
    watchdog_ = watchdog.Interval;
}

void ServiceNotifier::Send(std::string_view state) const {
    if (!fd_)
        return;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, address_.data(), address_.size());
    // The length covers exactly the address bytes, since in an abstract name any extra zero bytes
    // would count as part of it.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    ssize_t sent;
    do {
        // MSG_DONTWAIT keeps a full queue from blocking the caller; the message is dropped
        // instead. Only an interrupted call is repeated.
        sent = ::sendto(fd_.Get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                        reinterpret_cast<const sockaddr*>(&to), length);
    } while (sent < 0 && errno == EINTR);
    // The exchange lets only the first failure through to the log, even with several threads
    // sending; a success leaves the flag alone.
    if (sent >= 0 || failureLogged_.exchange(true))
        return;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        log::Warnf("[Service] the service manager is not reading its notifications; {} and "
                   "what follows it while it does not are dropped",
                   state);
    } else {
        log::Warnf("[Service] cannot notify the service manager ({}): {}", state,
                   std::strerror(errno));
    }
}

} // namespace velmora
