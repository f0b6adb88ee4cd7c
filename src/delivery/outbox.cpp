#include "src/delivery/outbox.h"

#include "platform/base/log.h"

#include <exception>
#include <memory>
#include <thread>
#include <utility>

namespace velmora {
namespace {

// How long a worker woken by Expect stays ready for the relay: longer than a listener takes to
// compose one, short enough that a relay that does not come costs little.
constexpr std::chrono::microseconds kReadyFor{500};

// One ticket standing for both: the sources of both are finished with the relay that carries it,
// or left unfinished when it is abandoned.
RelayTicketPtr joinTickets(RelayTicketPtr first, RelayTicketPtr second) {
    if (!first || !second)
        return first ? first : second;
    return std::make_shared<RelayTicket>(
        [first = std::move(first), second = std::move(second)](bool finished) {
            if (!finished) {
                first->Abandon();
                second->Abandon();
            }
        });
}

} // namespace

Outbox::Outbox(std::string name, std::size_t bound)
    : name_(std::move(name)), bound_(bound == 0 ? 1 : bound), worker_([this] { run(); }) {}

Outbox::~Outbox() {
    (void)Close();
    if (worker_.joinable())
        worker_.join();
}

bool Outbox::Push(Relay relay) {
    relay.Since = std::chrono::steady_clock::now();
    std::unique_lock lock(mu_);
    if (!closed_ && !relay.MergeKey.empty()) {
        for (Relay& waiting : queue_) {
            if (waiting.MergeKey != relay.MergeKey)
                continue;
            relay.Ticket = joinTickets(std::move(waiting.Ticket), std::move(relay.Ticket));
            relay.Since = waiting.Since;
            Relay replaced = std::exchange(waiting, std::move(relay));
            lock.unlock();
            if (replaced.Replaced)
                replaced.Replaced();
            return true;
        }
    }
    settled_.wait(lock, [this] { return closed_ || queue_.size() < bound_; });
    if (closed_) {
        lock.unlock();
        if (relay.Ticket)
            relay.Ticket->Abandon();
        return false;
    }
    queue_.push_back(std::move(relay));
    queued_.store(true, std::memory_order_release);
    lock.unlock();
    work_.notify_one();
    return true;
}

void Outbox::Expect() {
    {
        std::lock_guard lock(mu_);
        // A busy worker comes round to the relay anyway.
        if (closed_ || inProgress_ || !queue_.empty())
            return;
        expected_ = true;
    }
    work_.notify_one();
}

void Outbox::awaitExpected() const {
    const auto until = std::chrono::steady_clock::now() + kReadyFor;
    while (!queued_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
}

void Outbox::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        work_.wait(lock, [this] { return closed_ || expected_ || !queue_.empty(); });
        if (queue_.empty() && !closed_) {
            // Woken ahead of a relay (Expect): ready for it when it comes, without the wake-up
            // a sleeping thread needs.
            expected_ = false;
            lock.unlock();
            awaitExpected();
            lock.lock();
            continue;
        }
        if (queue_.empty())
            break; // closed
        const bool wasFull = queue_.size() >= bound_;
        Relay relay = std::move(queue_.front());
        queue_.pop_front();
        queued_.store(!queue_.empty(), std::memory_order_release);
        inProgress_ = relay.Description;
        inProgressSince_ = relay.Since;
        lock.unlock();
        if (wasFull)
            settled_.notify_all(); // room for a waiting Push
        // Whatever goes wrong in one relay (out of memory included) fails that relay alone.
        try {
            relay.Deliver();
        } catch (const std::exception& e) {
            log::Errorf("[Bridge] {} failed: {}", relay.Description, e.what());
        } catch (...) {
            log::Errorf("[Bridge] {} failed with an unknown exception", relay.Description);
        }
        // The source is finished before anything sees the relay gone (the tracker's entry goes
        // with Deliver), so a stop that finds no relay left confirms this one too.
        relay.Ticket.reset();
        relay.Deliver = nullptr;
        lock.lock();
        inProgress_.reset();
        if (queue_.empty()) {
            lock.unlock();
            settled_.notify_all(); // a Drain may be waiting
            lock.lock();
        }
    }
    ended_ = true;
    lock.unlock();
    settled_.notify_all();
}

bool Outbox::Drain(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return settled_.wait_until(lock, deadline, [this] { return queue_.empty() && !inProgress_; });
}

std::vector<std::string> Outbox::Close() {
    std::deque<Relay> left;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        left.swap(queue_);
        queued_.store(false, std::memory_order_release);
    }
    work_.notify_one();
    settled_.notify_all(); // the Pushes waiting for room give up
    std::vector<std::string> descriptions;
    for (Relay& relay : left) {
        descriptions.push_back(relay.Description);
        if (relay.Ticket)
            relay.Ticket->Abandon();
    }
    return descriptions;
}

std::optional<std::string> Outbox::InProgress() const {
    std::lock_guard lock(mu_);
    return inProgress_;
}

bool Outbox::Join(std::chrono::steady_clock::time_point deadline) {
    {
        std::unique_lock lock(mu_);
        if (!settled_.wait_until(lock, deadline, [this] { return ended_; }))
            return false;
    }
    if (worker_.joinable())
        worker_.join();
    return true;
}

Outbox::Backlog Outbox::Waiting() const {
    std::lock_guard lock(mu_);
    Backlog backlog;
    backlog.Relays = queue_.size() + (inProgress_ ? 1 : 0);
    if (inProgress_)
        backlog.OldestSince = inProgressSince_;
    else if (!queue_.empty())
        backlog.OldestSince = queue_.front().Since;
    return backlog;
}

std::size_t Outbox::Queued() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

} // namespace velmora
