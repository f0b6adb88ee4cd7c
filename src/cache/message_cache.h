#pragma once

#include "platform/state/sqlite_message_cache.h"
#include "src/delivery/media_item.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora {

struct telegramMessageCacheItem {
    std::string Text; // as RELAY_FORMATTING made it
    std::string Sender;
    std::vector<MediaItem> Media;
    // The text in the other form, while routes differ in formatting (TelegramIncoming's).
    std::optional<std::string> OtherForm{};
};

// "chatID:messageID" in decimal, e.g. "-100:42".
std::string cacheKey(std::int64_t chatID, std::int64_t messageID);

// Telegram messages by key, bounded: past the limit the oldest stored item is evicted and then
// behaves as never stored. Writers take cacheMu exclusively, readers shared; nothing but the
// map work happens under it. With a state file the items are kept there instead (bounded by
// the store's own limit), so they outlive a restart and take no memory. Safe for concurrent use.
class MessageCache {
public:
    explicit MessageCache(std::size_t limit);
    // Kept in the state file; the store must outlive the cache.
    explicit MessageCache(platform::StateStore& store);

    // Stores a copy of the item; an item under the same key is replaced and counts as newest.
    void Store(const std::string& key, telegramMessageCacheItem item);
    // A copy of the item, or nothing when it was never stored or has been evicted.
    std::optional<telegramMessageCacheItem> Lookup(const std::string& key) const;
    std::size_t Size() const;

private:
    struct Entry {
        telegramMessageCacheItem Item;
        std::list<std::string>::iterator Age;
    };

    const std::size_t limit_ = 0;
    std::optional<platform::SqliteMessageCache> stored_;
    mutable std::shared_mutex cacheMu;
    std::unordered_map<std::string, Entry> messageCache;
    std::list<std::string> order_; // oldest first
};

// An item as the state file keeps it.
platform::CachedMessage storedMessage(const telegramMessageCacheItem& item);

// A media item as the state file keeps it, and back; a text that is no packed item reads as a
// bare URL.
std::string packMediaItem(const MediaItem& item);
MediaItem unpackMediaItem(const std::string& packed);

} // namespace velmora
