#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>

namespace velmora::platform {

// What the listener knows of one connection it serves: whether it only waits (for a request,
// or for the client to close after the last answer), so that it may make room for a new one,
// and how to close it.
struct ConnectionSlot {
    bool Waiting = true;
    std::function<void()> Close; // set by the connection; ends its pending read or write
};

// The connections being served, oldest first. At the cap, a new connection takes the place of
// the oldest that only waits, so clients that keep connections open (or send a head slowly)
// cannot lock out a monitor's request. Not thread-safe: the listener's thread only.
class ConnectionSlots {
public:
    std::shared_ptr<ConnectionSlot> Open();
    void Closed(const std::shared_ptr<ConnectionSlot>& slot);
    std::size_t Count() const { return slots_.size(); }
    // Closes the oldest waiting connection; false when every one is answering.
    bool CloseOldestWaiting();

private:
    std::list<std::shared_ptr<ConnectionSlot>> slots_;
};

} // namespace velmora::platform
