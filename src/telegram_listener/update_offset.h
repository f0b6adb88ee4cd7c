#pragma once

#include <cstdint>
#include <optional>

namespace velmora {

// The poller's confirmation state: the newest update_id handled so far. Update ids only grow,
// so an id at or below that one is a repeat (a server that hands out an update again, or ids
// that go backwards) and is not handled twice. Not safe for concurrent use.
class UpdateOffset {
public:
    // Records id as handled; false (and nothing recorded) when it is not newer than the newest.
    bool Accept(std::int64_t id);

    // The getUpdates "offset" to send, 0 to leave it out: one past the newest id, never
    // negative (a negative offset asks the Bot API for the queue's tail and drops the rest),
    // and at the largest id that id itself, since nothing lies past it.
    std::int64_t Next() const;

    std::optional<std::int64_t> Newest() const { return newest_; }

private:
    std::optional<std::int64_t> newest_;
};

} // namespace velmora
