/*
 * Keeps recent delivery results in memory: counts in rings of one-minute slots, plus a short list
 * of failures. Delivered and Lost go through count, which adds to the direction's day ring and the
 * destination's hour ring; Lost and Fallback also go through note, which cleans the texts and
 * stores the entry. Old minutes need no timer: a slot is reused when a later minute lands on it,
 * and readers skip slots whose minute doesn't match. One mutex covers the rings and the list.
 */
#include "platform/metrics/delivery_history.h"

#include "platform/base/log.h"

namespace velmora::platform {

namespace {

// Floor rounds down before the epoch too: one second before it is minute -1, not 0.
std::int64_t unixMinute(std::chrono::system_clock::time_point time) {
    return std::chrono::floor<std::chrono::minutes>(time.time_since_epoch()).count();
}

// The remainder of a negative minute is negative in C++, so n is added back: for minute -1 and
// size 60, -1 + 60 gives slot 59.
std::size_t slotOf(std::int64_t minute, std::size_t size) {
    const auto n = static_cast<std::int64_t>(size);
    return static_cast<std::size_t>(((minute % n) + n) % n);
}

} // namespace

// Minutes a multiple of the ring's size apart share a slot, so the stored minute must match, or an
// old count would pass for a current one.
const MinuteCounts::Slot* MinuteCounts::current(std::int64_t minute) const {
    const Slot& slot = slots_[slotOf(minute, slots_.size())];
    return slot.Minute == minute ? &slot : nullptr;
}

void MinuteCounts::Add(std::int64_t minute, bool lost) {
    Slot& slot = slots_[slotOf(minute, slots_.size())];
    // With 60 slots, minutes 65 and 125 both use slot 5; the counts of 65 are dropped when 125 is
    // added.
    if (slot.Minute != minute)
        slot = Slot{minute, 0, 0};
    ++(lost ? slot.Lost : slot.Delivered);
}

void MinuteCounts::Read(std::int64_t lastMinute, std::vector<std::uint32_t>& delivered,
                        std::vector<std::uint32_t>& lost) const {
    const auto size = static_cast<std::int64_t>(slots_.size());
    delivered.assign(slots_.size(), 0);
    lost.assign(slots_.size(), 0);
    for (std::int64_t i = 0; i < size; ++i) {
        // For size 60 and lastMinute 100, entry 0 is minute 41 and entry 59 is minute 100.
        if (const Slot* slot = current(lastMinute - size + 1 + i)) {
            delivered[static_cast<std::size_t>(i)] = slot->Delivered;
            lost[static_cast<std::size_t>(i)] = slot->Lost;
        }
    }
}

std::pair<std::uint64_t, std::uint64_t> MinuteCounts::Sum(std::int64_t lastMinute) const {
    std::pair<std::uint64_t, std::uint64_t> sum{0, 0};
    const auto size = static_cast<std::int64_t>(slots_.size());
    for (std::int64_t minute = lastMinute - size + 1; minute <= lastMinute; ++minute) {
        if (const Slot* slot = current(minute)) {
            sum.first += slot->Delivered;
            sum.second += slot->Lost;
        }
    }
    return sum;
}

void DeliveryHistory::count(std::chrono::system_clock::time_point now, int direction,
                            const std::string& destination, bool lost) {
    const std::int64_t minute = unixMinute(now);
    std::lock_guard lock(mu_);
    // Another direction value would index past the array; such a relay still counts for its
    // destination.
    if (direction == 0 || direction == 1)
        day_[static_cast<std::size_t>(direction)].Add(minute, lost);
    if (!destination.empty())
        hour_.try_emplace(destination, kHourMinutes).first->second.Add(minute, lost);
}

void DeliveryHistory::note(DeliveryFailure failure) {
    failure.What = log::Redact(failure.What);
    failure.Reason = ShownReason(failure.Reason);
    std::lock_guard lock(mu_);
    failures_.push_front(std::move(failure));
    if (failures_.size() > kFailuresKept)
        failures_.pop_back();
}

void DeliveryHistory::Delivered(std::chrono::system_clock::time_point now, int direction,
                                const std::string& destination) {
    count(now, direction, destination, false);
}

void DeliveryHistory::Lost(std::chrono::system_clock::time_point now, int direction,
                           const std::string& destination, const std::string& what,
                           const std::string& reason) {
    count(now, direction, destination, true);
    note({now, destination, "lost", what, reason});
}

// Goes only into the failure list; no count changes.
void DeliveryHistory::Fallback(std::chrono::system_clock::time_point now,
                               const std::string& destination, const std::string& what,
                               const std::string& reason) {
    note({now, destination, "fallback", what, reason});
}

DeliveryHistory::Day DeliveryHistory::LastDay(std::chrono::system_clock::time_point now) const {
    Day day;
    const std::int64_t minute = unixMinute(now);
    // Must match the window Read fills, so that entry 0 belongs to this minute.
    day.FirstMinute = minute - static_cast<std::int64_t>(kDayMinutes) + 1;
    std::lock_guard lock(mu_);
    for (std::size_t direction = 0; direction < day_.size(); ++direction)
        day_[direction].Read(minute, day.Delivered[direction], day.Lost[direction]);
    return day;
}

DeliveryHistory::Totals DeliveryHistory::LastHour(std::chrono::system_clock::time_point now,
                                                  const std::string& destination) const {
    std::lock_guard lock(mu_);
    // A lookup with find adds no series for an unknown name.
    auto found = hour_.find(destination);
    if (found == hour_.end())
        return {};
    auto [delivered, lost] = found->second.Sum(unixMinute(now));
    return {delivered, lost};
}

std::vector<DeliveryFailure> DeliveryHistory::Failures() const {
    std::lock_guard lock(mu_);
    return {failures_.begin(), failures_.end()};
}

std::string DeliveryHistory::ShownReason(const std::string& text) {
    // Redaction comes before the cuts, which could split a secret so that it is no longer
    // recognised.
    std::string shown = log::Redact(text);
    if (auto end = shown.find_first_of("\r\n"); end != std::string::npos)
        shown.resize(end);
    if (shown.size() > kReasonLimit) {
        // If a three-byte character fills bytes 199 to 201, cut moves from 200 to 199 and drops it
        // whole. The ellipsis comes on top of the limit.
        std::size_t cut = kReasonLimit;
        // Back to the start of a UTF-8 sequence, so no character is split.
        while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80)
            --cut;
        shown.resize(cut);
        shown += "…";
    }
    return shown;
}

} // namespace velmora::platform
