#include "src/delivery/prepare_window.h"

#include "platform/base/descriptors.h"
#include "platform/base/log.h"

#include <algorithm>

namespace velmora {
namespace {

// A shortage lasts as long as a burst does: one line a minute says it.
constexpr std::chrono::minutes kShortageLineEvery{1};

} // namespace

DescriptorReserve::DescriptorReserve(Reader reader, std::function<void()> reclaim)
    : reader_(std::move(reader)), reclaim_(std::move(reclaim)) {}

bool DescriptorReserve::fits(std::size_t n) const {
    return !base_ || base_->Open + taken_ + n + kDescriptorsKeptFree <= base_->Limit;
}

std::optional<DescriptorReserve::Reading> DescriptorReserve::ProcessReading() {
    auto limit = platform::OpenFilesLimit();
    if (!limit)
        return std::nullopt;
    // Counting them takes a descriptor too: when even that fails, none is free.
    auto open = platform::OpenDescriptors();
    return Reading{open.value_or(*limit), *limit};
}

bool DescriptorReserve::TryTake(std::size_t n) {
    std::lock_guard lock(mu_);
    if (taken_ == 0)
        base_ = reader_ ? reader_() : std::nullopt;
    if (!fits(n) && reclaim_) {
        reclaim_();
        // What the preparations hold now is counted in this reading: the lower of the two is
        // still no less than what the rest of the process holds.
        if (auto now = reader_ ? reader_() : std::nullopt) {
            if (taken_ > 0 && base_)
                now->Open = std::min(now->Open, base_->Open);
            base_ = now;
        }
    }
    if (fits(n)) {
        taken_ += n;
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!lastShortage_ || now - *lastShortage_ >= kShortageLineEvery) {
        lastShortage_ = now;
        log::Warnf("[Bridge] fewer files are fetched ahead than could be: {} of the {} "
                   "descriptors allowed (RLIMIT_NOFILE) are open, {} taken by downloads ahead, "
                   "{} kept free",
                   base_->Open, base_->Limit, taken_, kDescriptorsKeptFree);
    }
    return false;
}

void DescriptorReserve::Give(std::size_t n) {
    std::lock_guard lock(mu_);
    taken_ = n > taken_ ? 0 : taken_ - n;
}

bool FitsWindow(const PrepareWindow& window, const WindowLoad& ahead, std::uint64_t bytes) {
    if (ahead.Relays >= window.Relays)
        return false;
    return ahead.Relays == 0 || (ahead.Bytes < window.Bytes && bytes <= window.Bytes - ahead.Bytes);
}

} // namespace velmora
