#include "platform/state/sqlite_message_cache.h"

#include "platform/base/log.h"

#include <charconv>

namespace velmora::platform {
namespace {

std::optional<std::int64_t> decimal(std::string_view text) {
    std::int64_t value = 0;
    // from_chars takes a leading minus but no plus sign, no spaces: as cacheKey writes them.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

} // namespace

std::optional<std::pair<std::int64_t, std::int64_t>> ParseCacheKey(const std::string& key) {
    const std::size_t colon = key.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    auto chat = decimal(std::string_view(key).substr(0, colon));
    auto message = decimal(std::string_view(key).substr(colon + 1));
    if (!chat || !message)
        return std::nullopt;
    return std::pair{*chat, *message};
}

Error SqliteMessageCache::Store(const std::string& key, const CachedMessage& item) {
    auto ids = ParseCacheKey(key);
    if (!ids)
        return Error::Fail("cache key \"" + key + "\" is not chat:message");
    return store_->StoreMessage(ids->first, ids->second, item);
}

std::optional<CachedMessage> SqliteMessageCache::Lookup(const std::string& key) const {
    auto ids = ParseCacheKey(key);
    if (!ids)
        return std::nullopt;
    auto found = store_->LookupMessage(ids->first, ids->second);
    if (!found) {
        log::Errorf("[State] cached message {} cannot be read: {}", key, found.error().Text());
        return std::nullopt;
    }
    return std::move(*found);
}

std::size_t SqliteMessageCache::Size() const {
    return store_->CachedMessages();
}

} // namespace velmora::platform
