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

    // Sends one state message; a failure is logged once and otherwise ignored, as the service
    // runs the same without its manager hearing of it.
    void Send(std::string_view state) const;
    // The watchdog interval systemd expects pings within, when it set one for this process.
    std::optional<std::chrono::microseconds> WatchdogInterval() const { return watchdog_; }

private:
    platform::UniqueFd fd_;
    std::string address_; // sun_path bytes, a leading NUL for the abstract namespace
    std::optional<std::chrono::microseconds> watchdog_;
    mutable std::atomic<bool> failureLogged_{false};
};

// WATCHDOG_USEC for this process: a positive number of microseconds, and WATCHDOG_PID, when set,
// our own process ID. Pure.
std::optional<std::chrono::microseconds> watchdogInterval(std::string_view usec,
                                                          std::string_view pid, long ownPid);

} // namespace velmora
