#include "src/backlog/stored_backlog.h"

#include "platform/base/log.h"

namespace velmora {
namespace {

// Relays read from the file at a time.
constexpr std::size_t kChunk = 100;
// After a failed read: the disk may mend (a full one freed), the feed then goes on.
constexpr std::chrono::seconds kRetry{1};

} // namespace

StoredBacklog::StoredBacklog(platform::StateStore& store, std::string destination, Load load)
    : store_(store), destination_(std::move(destination)), load_(std::move(load)) {}

StoredBacklog::~StoredBacklog() {
    Stop();
    if (feeder_.joinable())
        feeder_.join();
}

std::size_t StoredBacklog::Start() {
    auto count = store_.Count(destination_);
    if (!count) {
        log::Errorf("[State] the relays waiting for the {} cannot be read: {}", destination_,
                    count.error().Text());
        return 0;
    }
    if (*count == 0)
        return 0;
    std::lock_guard lock(mu_);
    if (feeding_ || stopped_)
        return 0;
    startLocked(0);
    return *count;
}

void StoredBacklog::FeedAfterQueued() {
    if (!feeding_ && !stopped_)
        startLocked(lastQueued_);
}

void StoredBacklog::startLocked(std::int64_t after) {
    // A feed that ended set feeding_ last and is only returning: joining it cannot wait long.
    if (feeder_.joinable())
        feeder_.join();
    feeding_ = true;
    feeder_ = std::thread([this, after] { run(after); });
}

void StoredBacklog::Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    releaseKeptLocked();
    changed_.notify_all();
}

std::unique_lock<std::mutex> StoredBacklog::Hold() {
    return std::unique_lock(mu_);
}

void StoredBacklog::Keep(std::function<void()> enqueue) {
    kept_.push_back(std::move(enqueue));
}

bool StoredBacklog::WaitFed(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return changed_.wait_until(lock, deadline, [this] { return !feeding_; });
}

void StoredBacklog::releaseKeptLocked() {
    // Outside the feed's order only when the feed is over; a closed outbox abandons them.
    for (auto& enqueue : kept_)
        enqueue();
    kept_.clear();
}

bool StoredBacklog::finishLocked(std::int64_t after) {
    auto more = store_.Peek(destination_, 1, after);
    if (!more || !more->empty())
        return false;
    feeding_ = false;
    releaseKeptLocked();
    changed_.notify_all();
    return true;
}

void StoredBacklog::run(std::int64_t after) {
    for (;;) {
        {
            std::unique_lock lock(mu_);
            if (stopped_)
                return;
        }
        auto relays = store_.Peek(destination_, kChunk, after);
        if (!relays) {
            log::Errorf("[State] the relays waiting for the {} cannot be read: {}; trying again",
                        destination_, relays.error().Text());
            std::unique_lock lock(mu_);
            changed_.wait_for(lock, kRetry, [this] { return stopped_; });
            continue;
        }
        if (relays->empty()) {
            std::unique_lock lock(mu_);
            if (stopped_ || finishLocked(after))
                return;
            continue;
        }
        for (platform::OutboxRelay& relay : *relays) {
            after = relay.Sequence;
            if (!load_(std::move(relay)))
                return; // the outbox was closed: the rest waits in the file
            std::unique_lock lock(mu_);
            // Where a later feed starts, should the outbox fill again after this one ended.
            lastQueued_ = after;
            if (stopped_)
                return;
        }
    }
}

} // namespace velmora
