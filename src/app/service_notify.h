#pragma once

#include "platform/base/unique_fd.h"
#include "src/app/settings.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The service manager's notification socket, spoken as sd_notify(3)'s datagram protocol
// (READY=1, STOPPING=1, WATCHDOG=1, EXTEND_TIMEOUT_USEC=...). Without NOTIFY_SOCKET every call
// does nothing. Send is safe from any thread.
class ServiceNotifier {
public:
    // NOTIFY_SOCKET (a path, or "@name" in the abstract namespace), WATCHDOG_USEC and
    // WATCHDOG_PID as systemd sets them. A socket that cannot be opened is logged and left off.
    explicit ServiceNotifier(const Getenv& getenv);
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    // Sends one state message without waiting: when the manager is not reading (its socket's
    // queue is full) the message is dropped, as a stop or the watchdog must never hang on it.
    // A failure is logged once and otherwise ignored, as the service runs the same without its
    // manager hearing of it.
    void Send(std::string_view state) const;
    // The watchdog interval systemd expects pings within, when it set one for this process.
    std::optional<std::chrono::microseconds> WatchdogInterval() const { return watchdog_; }

private:
    platform::UniqueFd fd_;
    std::string address_; // sun_path bytes, a leading NUL for the abstract namespace
    std::optional<std::chrono::microseconds> watchdog_;
    mutable std::atomic<bool> failureLogged_{false};
};

// The watchdog interval the bridge works with: WATCHDOG_USEC's within these bounds, so pings
// (every half interval) neither flood the manager nor wait past what a clock can hold.
inline constexpr std::chrono::microseconds kMinWatchdogInterval = std::chrono::seconds(1);
inline constexpr std::chrono::microseconds kMaxWatchdogInterval = std::chrono::hours(24);

struct WatchdogSetting {
    std::optional<std::chrono::microseconds> Interval; // nothing: no pings
    std::string Note; // one line to log: the value was unusable, or taken within the bounds
};

// WATCHDOG_USEC for this process: a whole number of microseconds above 0, brought within the
// bounds above, and WATCHDOG_PID, when set, our own process ID (else the watchdog is another's
// and nothing is noted). Pure.
WatchdogSetting watchdogSetting(std::string_view usec, std::string_view pid, long ownPid);

} // namespace velmora
