#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace velmora {

// Stands for one source (a Telegram update) while relays it caused are still to be delivered.
// Every relay holds a copy; when the last copy goes, the source is finished, unless a relay
// was abandoned (a stop gave up on it), which leaves the source unfinished so that it is not
// confirmed and comes back after a restart. Safe to share between threads.
class RelayTicket {
public:
    explicit RelayTicket(std::function<void(bool finished)> onEnd) : onEnd_(std::move(onEnd)) {}
    ~RelayTicket() {
        if (onEnd_)
            onEnd_(!abandoned_);
    }
    RelayTicket(const RelayTicket&) = delete;
    RelayTicket& operator=(const RelayTicket&) = delete;

    void Abandon() { abandoned_ = true; }

private:
    std::function<void(bool)> onEnd_;
    std::atomic<bool> abandoned_{false};
};

using RelayTicketPtr = std::shared_ptr<RelayTicket>;

} // namespace velmora
