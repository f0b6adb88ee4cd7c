#include "src/relay/reaction_tally.h"

namespace velmora {

ReactionTally::Message& ReactionTally::touch(const std::string& message) {
    auto found = messages_.find(message);
    if (found != messages_.end()) {
        order_.splice(order_.end(), order_, found->second.Age);
        return found->second;
    }
    if (messages_.size() >= kMessages) {
        messages_.erase(order_.front());
        order_.pop_front();
    }
    order_.push_back(message);
    Message& entry = messages_[message];
    entry.Age = std::prev(order_.end());
    return entry;
}

void ReactionTally::dropIfEmpty(const std::string& message, Message& entry) {
    // A message whose bot reaction is still shown keeps its entry, so that it is taken away.
    if (!entry.Emojis.empty() || !entry.Shown.empty())
        return;
    order_.erase(entry.Age);
    messages_.erase(message);
}

bool ReactionTally::Add(const std::string& message, const std::string& actor,
                        const std::string& emoji) {
    std::lock_guard lock(mu_);
    Message& entry = touch(message);
    Emoji& counted = entry.Emojis[emoji];
    const bool appeared = !counted.Present();
    counted.AddedAt = ++clock_;
    if (counted.Actors.contains(actor))
        return appeared;
    if (entry.Actors < kActorsPerMessage) {
        counted.Actors.insert(actor);
        ++entry.Actors;
    } else {
        ++counted.Unnamed;
    }
    return appeared;
}

ReactionTally::Removal ReactionTally::Remove(const std::string& message, const std::string& actor,
                                             const std::string& emoji) {
    std::lock_guard lock(mu_);
    auto found = messages_.find(message);
    if (found == messages_.end())
        return {};
    Message& entry = touch(message);
    auto counted = entry.Emojis.find(emoji);
    if (counted == entry.Emojis.end())
        return {};
    if (counted->second.Actors.erase(actor) > 0) {
        --entry.Actors;
    } else if (counted->second.Unnamed > 0) {
        --counted->second.Unnamed; // one of those counted past the actors' bound
    } else {
        return {};
    }
    const bool vanished = !counted->second.Present();
    if (vanished)
        entry.Emojis.erase(counted);
    dropIfEmpty(message, entry);
    return {true, vanished};
}

bool ReactionTally::Clear(const std::string& message, const std::string& emoji,
                          const std::string& actorSuffix) {
    std::lock_guard lock(mu_);
    auto found = messages_.find(message);
    if (found == messages_.end())
        return false;
    Message& entry = touch(message);
    for (auto at = entry.Emojis.begin(); at != entry.Emojis.end();) {
        Emoji& counted = at->second;
        if (!emoji.empty() && at->first != emoji) {
            ++at;
            continue;
        }
        std::erase_if(counted.Actors, [&](const std::string& actor) {
            const bool gone = actor.ends_with(actorSuffix);
            entry.Actors -= gone ? 1 : 0;
            return gone;
        });
        counted.Unnamed = 0;
        at = counted.Present() ? std::next(at) : entry.Emojis.erase(at);
    }
    dropIfEmpty(message, entry);
    return true;
}

ReactionTally::TotalsChange
ReactionTally::SetTotals(const std::string& message,
                         const std::vector<std::pair<std::string, std::int64_t>>& totals) {
    std::lock_guard lock(mu_);
    Message& entry = touch(message);
    std::map<std::string, std::int64_t> now;
    for (const auto& [emoji, count] : totals) {
        if (count > 0)
            now[emoji] += count;
    }
    TotalsChange change;
    for (auto at = entry.Emojis.begin(); at != entry.Emojis.end();) {
        auto total = now.find(at->first);
        at->second.Unnamed = total == now.end() ? 0 : total->second;
        if (total != now.end())
            now.erase(total);
        if (!at->second.Present()) {
            change.Vanished.push_back(at->first);
            at = entry.Emojis.erase(at);
        } else {
            ++at;
        }
    }
    for (const auto& [emoji, count] : now) {
        Emoji& counted = entry.Emojis[emoji];
        counted.Unnamed = count;
        counted.AddedAt = ++clock_;
        change.Appeared.push_back(emoji);
    }
    dropIfEmpty(message, entry);
    return change;
}

std::optional<std::string> ReactionTally::TakeLatest(const std::string& message) {
    std::lock_guard lock(mu_);
    auto found = messages_.find(message);
    if (found == messages_.end())
        return std::nullopt;
    Message& entry = found->second;
    const std::string* latest = nullptr;
    std::uint64_t at = 0;
    for (const auto& [emoji, counted] : entry.Emojis) {
        if (counted.Present() && counted.AddedAt >= at) {
            at = counted.AddedAt;
            latest = &emoji;
        }
    }
    std::string wanted = latest ? *latest : std::string();
    if (wanted == entry.Shown)
        return std::nullopt;
    entry.Shown = wanted;
    dropIfEmpty(message, entry);
    return wanted;
}

} // namespace velmora
