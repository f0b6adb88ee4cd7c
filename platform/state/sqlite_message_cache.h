#pragma once

#include "platform/base/result.h"
#include "platform/state/state_store.h"

#include <cstddef>
#include <optional>
#include <string>

namespace velmora::platform {

// The router's message cache kept in the state file: the in-memory cache's operations, keyed
// the same way ("chatID:messageID" in decimal, e.g. "-100:42"), bounded by the store's
// MessageCacheLimit with the oldest stored evicted. Memory stays flat however full it is, and
// the messages outlive a restart. Safe for concurrent use, as the store is.
class SqliteMessageCache {
public:
    // The store must outlive the cache.
    explicit SqliteMessageCache(StateStore& store) : store_(&store) {}

    // Stores a copy; the same key again replaces the item and makes it the newest. Fails when
    // the key is not "chat:message" or the write fails (a full disk); what was stored stays.
    Error Store(const std::string& key, const CachedMessage& item);
    // A copy of the item, or nothing when it was never stored or has been evicted. A failed
    // read is logged and reads as absent: the reaction then behaves as for an evicted message.
    std::optional<CachedMessage> Lookup(const std::string& key) const;
    std::size_t Size() const;

private:
    StateStore* store_;
};

// The chat and message of a cache key, or nothing when it is not two decimal 64-bit integers
// joined by ":".
std::optional<std::pair<std::int64_t, std::int64_t>> ParseCacheKey(const std::string& key);

} // namespace velmora::platform
