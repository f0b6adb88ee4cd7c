#include "src/delivery/outbox.h"

#include "platform/base/log.h"

#include <exception>

namespace velmora {

Outbox::Outbox(std::string name, std::size_t bound)
    : name_(std::move(name)), bound_(bound == 0 ? 1 : bound), worker_([this] { run(); }) {}

Outbox::~Outbox() {
    (void)Close();
    if (worker_.joinable())
        worker_.join();
}

bool Outbox::Push(Relay relay) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return closed_ || queue_.size() < bound_; });
    if (closed_) {
        lock.unlock();
        if (relay.Ticket)
            relay.Ticket->Abandon();
        return false;
    }
    relay.Since = std::chrono::steady_clock::now();
    queue_.push_back(std::move(relay));
    changed_.notify_all();
    return true;
}

void Outbox::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        changed_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        if (queue_.empty())
            break; // closed
        Relay relay = std::move(queue_.front());
        queue_.pop_front();
        inProgress_ = relay.Description;
        inProgressSince_ = relay.Since;
        changed_.notify_all(); // room for a waiting Push
        lock.unlock();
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
        changed_.notify_all();
    }
    ended_ = true;
    changed_.notify_all();
}

bool Outbox::Drain(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return changed_.wait_until(lock, deadline, [this] { return queue_.empty() && !inProgress_; });
}

std::vector<std::string> Outbox::Close() {
    std::deque<Relay> left;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        left.swap(queue_);
        changed_.notify_all();
    }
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
        if (!changed_.wait_until(lock, deadline, [this] { return ended_; }))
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
