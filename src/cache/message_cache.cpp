#include "src/cache/message_cache.h"

#include "platform/base/log.h"
#include "src/delivery/field_pack.h"

#include <charconv>
#include <mutex>

namespace velmora {

std::string cacheKey(std::int64_t chatID, std::int64_t messageID) {
    return std::to_string(chatID) + ":" + std::to_string(messageID);
}

namespace {

template <typename Number> std::optional<Number> decimal(const std::string& text) {
    Number value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

std::string packMediaItem(const MediaItem& item) {
    return packFields({item.Url, item.Kind, item.FileName,
                       item.Size ? std::to_string(*item.Size) : std::string(), item.Problem,
                       item.FileID, std::to_string(item.MessageID)});
}

MediaItem unpackMediaItem(const std::string& packed) {
    auto fields = unpackFields(packed);
    // Five fields: an item stored before file_ids were kept, with its (perhaps expired) link.
    if (!fields || (fields->size() != 5 && fields->size() != 7))
        return MediaItem{packed, "", "", std::nullopt, "", "", 0};
    MediaItem item{(*fields)[0],
                   (*fields)[1],
                   (*fields)[2],
                   decimal<std::uint64_t>((*fields)[3]),
                   (*fields)[4],
                   "",
                   0};
    if (fields->size() == 7) {
        item.FileID = (*fields)[5];
        item.MessageID = decimal<std::int64_t>((*fields)[6]).value_or(0);
    }
    return item;
}

platform::CachedMessage storedMessage(const telegramMessageCacheItem& item) {
    platform::CachedMessage message{item.Text, item.Sender, {}, item.OtherForm.value_or("")};
    for (const MediaItem& media : item.Media)
        message.Media.push_back(packMediaItem(media));
    return message;
}

MessageCache::MessageCache(std::size_t limit) : limit_(limit) {}

MessageCache::MessageCache(platform::StateStore& store) : stored_(std::in_place, store) {}

void MessageCache::Store(const std::string& key, telegramMessageCacheItem item) {
    if (stored_) {
        const platform::CachedMessage message = storedMessage(item);
        // A full disk: the store keeps the message in memory until a write succeeds.
        if (Error error = stored_->Store(key, message))
            log::Errorf("[State] message {} not cached in the state file yet: {}; it waits in "
                        "memory",
                        key, error.Text());
        return;
    }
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
    if (stored_) {
        auto message = stored_->Lookup(key);
        if (!message)
            return std::nullopt;
        telegramMessageCacheItem item{std::move(message->Text), std::move(message->Sender), {}};
        if (!message->OtherText.empty())
            item.OtherForm = std::move(message->OtherText);
        for (const std::string& media : message->Media)
            item.Media.push_back(unpackMediaItem(media));
        return item;
    }
    std::shared_lock lock(cacheMu);
    auto it = messageCache.find(key);
    if (it == messageCache.end())
        return std::nullopt;
    return it->second.Item;
}

std::size_t MessageCache::Size() const {
    if (stored_)
        return stored_->Size();
    std::shared_lock lock(cacheMu);
    return messageCache.size();
}

} // namespace velmora
