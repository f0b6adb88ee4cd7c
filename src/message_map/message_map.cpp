#include "src/message_map/message_map.h"

#include "platform/base/log.h"

namespace velmora {
namespace {

constexpr std::size_t kQuoteLength = 80; // code points

std::size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xF0)
        return 4;
    if (lead >= 0xE0)
        return 3;
    if (lead >= 0xC0)
        return 2;
    return 1;
}

} // namespace

std::string quoteStart(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t count = 0; at < text.size() && count < kQuoteLength; ++count) {
        const std::size_t length = std::min(sequenceLength(text[at]), text.size() - at);
        std::string_view sequence = text.substr(at, length);
        out += sequence == "\n" || sequence == "\r" ? std::string_view(" ") : sequence;
        at += length;
    }
    if (at < text.size())
        out += "\u2026";
    return out;
}

std::uint64_t textDigest(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

MessageMap::MessageMap(std::size_t limit) : limit_(limit) {}

MessageMap::MessageMap(platform::StateStore& store) : stored_(std::in_place, store) {}

void MessageMap::Record(MessageMapping mapping) {
    if (stored_) {
        // A full disk: only a later edit or reply misses the message.
        if (Error error = stored_->Record(mapping))
            log::Errorf("[State] {}", error.Text());
        return;
    }
    std::lock_guard lock(mu_);
    forgetLocked(mapping.Source);
    for (const MappedCopy& copy : mapping.Copies)
        owners_[copy.Key] = mapping.Source;
    order_.push_back(mapping.Source);
    std::string source = mapping.Source;
    entries_.emplace(std::move(source), Entry{std::move(mapping), std::prev(order_.end())});
    while (entries_.size() > limit_)
        forgetLocked(order_.front());
}

void MessageMap::forgetLocked(const std::string& source) {
    auto it = entries_.find(source);
    if (it == entries_.end())
        return;
    for (const MappedCopy& copy : it->second.Mapping.Copies) {
        // A copy key taken over by a newer mapping stays with it.
        if (auto owner = owners_.find(copy.Key); owner != owners_.end() && owner->second == source)
            owners_.erase(owner);
    }
    order_.erase(it->second.Age);
    entries_.erase(it);
}

std::optional<MessageMap::Found> MessageMap::Lookup(const std::string& key) const {
    if (stored_) {
        bool asCopy = false;
        auto found = stored_->Lookup(key, &asCopy);
        if (!found) {
            log::Errorf("[State] {}", found.error().Text());
            return std::nullopt;
        }
        if (!*found)
            return std::nullopt;
        return Found{std::move(**found), asCopy};
    }
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end())
        return Found{it->second.Mapping, false};
    auto owner = owners_.find(key);
    if (owner == owners_.end())
        return std::nullopt;
    auto it = entries_.find(owner->second);
    if (it == entries_.end())
        return std::nullopt;
    return Found{it->second.Mapping, true};
}

void MessageMap::Forget(const std::string& source) {
    if (stored_) {
        if (Error error = stored_->Forget(source))
            log::Errorf("[State] {}", error.Text());
        return;
    }
    std::lock_guard lock(mu_);
    forgetLocked(source);
}

std::vector<std::string> MessageMap::Sources(const std::string& prefix) const {
    if (stored_) {
        auto sources = stored_->Sources(prefix);
        if (!sources) {
            log::Errorf("[State] {}", sources.error().Text());
            return {};
        }
        return std::move(*sources);
    }
    std::vector<std::string> sources;
    std::lock_guard lock(mu_);
    for (const auto& [source, entry] : entries_) {
        if (source.starts_with(prefix))
            sources.push_back(source);
    }
    return sources;
}

std::size_t MessageMap::Size() const {
    if (stored_) {
        auto size = stored_->Size();
        return size ? *size : 0;
    }
    std::lock_guard lock(mu_);
    return entries_.size();
}

} // namespace velmora
