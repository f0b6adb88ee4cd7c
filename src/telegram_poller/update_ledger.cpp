#include "src/telegram_poller/update_ledger.h"

#include <algorithm>
#include <limits>

namespace velmora {

UpdateLedger::UpdateLedger(std::size_t remembered)
    : remembered_(std::max<std::size_t>(remembered, 1)) {}

void UpdateLedger::remember(std::int64_t id) {
    recent_.insert(id);
    recentOrder_.push_back(id);
    while (recentOrder_.size() > remembered_) {
        recent_.erase(recentOrder_.front());
        recentOrder_.pop_front();
    }
}

UpdateLedger::Seen UpdateLedger::Admit(std::int64_t id) {
    std::lock_guard lock(mu_);
    if (recent_.contains(id)) {
        if (waiting_.contains(id))
            return Seen::Unconfirmed;
        // Finished but not yet confirmed (an older one still waits, or a poll sent before it
        // finished saw it again): Telegram rightly hands it out again.
        if (id >= sent_ && (nextOffsetLocked() > id || !waiting_.empty()))
            return Seen::Unconfirmed;
        return Seen::Duplicate;
    }
    remember(id);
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
    if (finished)
        waiting_.erase(id);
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
