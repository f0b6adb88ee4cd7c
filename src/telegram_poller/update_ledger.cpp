#include "src/telegram_poller/update_ledger.h"

#include <fmt/core.h>

#include <algorithm>
#include <limits>

namespace velmora {

std::string UpdateContent(const platform::telegramRawUpdate& update) {
    const auto of = [](std::string_view kind, const platform::telegramMessage& message) {
        return fmt::format("{}:{}:{}", kind, message.Chat ? message.Chat->ID : 0,
                           message.MessageID);
    };
    if (update.Message)
        return of("message", *update.Message);
    if (update.EditedMessage)
        return of("edited_message", *update.EditedMessage);
    if (const auto& reaction = update.MessageReaction)
        return fmt::format("message_reaction:{}:{}:{}", reaction->Chat.ID, reaction->MessageID,
                           reaction->Date);
    return {};
}

UpdateLedger::UpdateLedger(std::size_t remembered)
    : remembered_(std::max<std::size_t>(remembered, 1)) {}

void UpdateLedger::remember(std::int64_t id, std::string_view what) {
    if (auto [at, added] = recent_.try_emplace(id, what); !added) {
        at->second = what; // a reused id: its older update is forgotten in its turn below
        return;
    }
    recentOrder_.push_back(id);
    while (recentOrder_.size() > remembered_) {
        recent_.erase(recentOrder_.front());
        recentOrder_.pop_front();
    }
}

UpdateLedger::Seen UpdateLedger::Admit(std::int64_t id, std::string_view what) {
    std::lock_guard lock(mu_);
    const auto known = recent_.find(id);
    if (known != recent_.end() &&
        (what.empty() || known->second.empty() || known->second == what)) {
        if (waiting_.contains(id))
            return Seen::Unconfirmed;
        // Finished but not yet confirmed (an older one still waits, or a poll sent before it
        // finished saw it again): Telegram rightly hands it out again.
        if (id >= sent_ && (nextOffsetLocked() > id || !waiting_.empty()))
            return Seen::Unconfirmed;
        return Seen::Duplicate;
    }
    remember(id, what);
    waiting_.insert(id);
    newest_ = anyTaken_ ? std::max(newest_, id) : id;
    anyTaken_ = true;
    return Seen::New;
}

RelayTicketPtr UpdateLedger::Ticket(std::int64_t id) {
    return std::make_shared<RelayTicket>([this, id](bool finished) { finish(id, finished); });
}

void UpdateLedger::finish(std::int64_t id, bool finished) {
    std::lock_guard lock(mu_);
    // An abandoned update stays waiting: never confirmed, it comes back after a restart.
    if (finished) {
        if (auto at = waiting_.find(id); at != waiting_.end())
            waiting_.erase(at);
    }
    // The poll loop waits for none to be left (WaitUntilDone); waking it for each relay of a
    // poll's hundred would cost a context switch apiece.
    if (waiting_.empty())
        progress_.notify_all();
}

std::int64_t UpdateLedger::nextOffsetLocked() const {
    if (!anyTaken_)
        return sent_;
    std::int64_t candidate;
    if (!waiting_.empty()) {
        candidate = *waiting_.begin();
    } else if (newest_ == std::numeric_limits<std::int64_t>::max()) {
        candidate = newest_;
    } else {
        candidate = newest_ + 1;
    }
    // A negative offset asks the Bot API for the queue's tail and drops the rest.
    candidate = std::max<std::int64_t>(candidate, 0);
    return std::max(candidate, sent_);
}

std::int64_t UpdateLedger::NextOffset() const {
    std::lock_guard lock(mu_);
    return nextOffsetLocked();
}

void UpdateLedger::Sent(std::int64_t offset) {
    std::lock_guard lock(mu_);
    sent_ = std::max(sent_, offset);
}

bool UpdateLedger::Waiting() const {
    std::lock_guard lock(mu_);
    return !waiting_.empty();
}

void UpdateLedger::WaitUntilDone(std::stop_token stop, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    progress_.wait_for(lock, stop, timeout, [&] { return waiting_.empty(); });
}

} // namespace velmora
