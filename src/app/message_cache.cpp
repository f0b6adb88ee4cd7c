#include "src/app/message_cache.h"

#include <mutex>

namespace velmora {

std::string cacheKey(std::int64_t chatID, std::int64_t messageID) {
    return std::to_string(chatID) + ":" + std::to_string(messageID);
}

MessageCache::MessageCache(std::size_t limit) : limit_(limit) {}

void MessageCache::Store(const std::string& key, telegramMessageCacheItem item) {
    std::unique_lock lock(cacheMu);
    if (auto it = messageCache.find(key); it != messageCache.end()) {
        order_.erase(it->second.Age);
        messageCache.erase(it);
    }
    order_.push_back(key);
    messageCache.emplace(key, Entry{std::move(item), std::prev(order_.end())});
    while (messageCache.size() > limit_) {
        messageCache.erase(order_.front());
        order_.pop_front();
    }
}

std::optional<telegramMessageCacheItem> MessageCache::Lookup(const std::string& key) const {
    std::shared_lock lock(cacheMu);
    auto it = messageCache.find(key);
    if (it == messageCache.end())
        return std::nullopt;
    return it->second.Item;
}

std::size_t MessageCache::Size() const {
    std::shared_lock lock(cacheMu);
    return messageCache.size();
}

} // namespace velmora
