#include "src/delivery/outbox.h"

#include "platform/base/descriptors.h"
#include "platform/base/log.h"

#include <exception>
#include <memory>
#include <thread>
#include <utility>

namespace velmora {
namespace {

// A prepare thread without work ends after this long: a burst of files reuses the threads, an
// idle bridge holds none.
constexpr std::chrono::seconds kPreparerLinger{10};

std::uint64_t bytesOf(const PreparedMedia& media) {
    std::uint64_t total = 0;
    for (const PreparedFile& file : media) {
        if (file.File) {
            if (auto bytes = platform::FileBytes(file.File->TempPath))
                total += *bytes;
        }
    }
    return total;
}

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

struct Outbox::Entry {
    enum class Stage { Waiting, Preparing, Prepared };

    explicit Entry(Relay r) : relay(std::move(r)) {}

    Relay relay;
    Stage stage = Stage::Waiting;
    PreparedMedia prepared;
    bool ahead = false;            // counted in the window (ahead_)
    std::uint64_t windowBytes = 0; // what it counts there: expected, then fetched
    std::size_t descriptors = 0;   // taken from the reserve while it is prepared ahead
    bool dropped = false;          // abandoned: a preparation ending later discards its files
};

Outbox::Outbox(std::string name, std::size_t bound, PrepareWindow window, bool threadAtFirstRelay)
    : name_(std::move(name)), bound_(bound == 0 ? 1 : bound), window_(window) {
    if (!threadAtFirstRelay)
        worker_ = std::thread([this] { run(); });
}

Outbox::~Outbox() {
    (void)Close();
    if (worker_.joinable())
        worker_.join();
    std::list<std::thread> preparers;
    std::vector<std::thread> exited;
    {
        std::lock_guard lock(mu_);
        ending_ = true;
        preparers.swap(preparers_);
        exited.swap(exited_);
    }
    prepareWork_.notify_all();
    for (std::thread& thread : preparers)
        thread.join();
    for (std::thread& thread : exited)
        thread.join();
}

bool Outbox::Push(Relay relay) {
    relay.Since = std::chrono::steady_clock::now();
    std::unique_lock lock(mu_);
    if (!closed_ && !relay.MergeKey.empty()) {
        for (const EntryPtr& entry : queue_) {
            // Only a relay with nothing to prepare: one in the window keeps its place there.
            Relay& waiting = entry->relay;
            if (waiting.MergeKey != relay.MergeKey || waiting.Prepare || relay.Prepare)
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
    if (!worker_.joinable()) // threadAtFirstRelay
        worker_ = std::thread([this] { run(); });
    auto entry = std::make_shared<Entry>(std::move(relay));
    if (entry->relay.Prepare) {
        toPrepare_.push_back(entry);
        schedule();
    }
    queue_.push_back(std::move(entry));
    lock.unlock();
    work_.notify_one();
    return true;
}

void Outbox::leaveWindow(Entry& entry) {
    if (!entry.ahead)
        return;
    entry.ahead = false;
    --ahead_.Relays;
    ahead_.Bytes -= entry.windowBytes;
}

void Outbox::schedule() {
    while (!toPrepare_.empty() && !closed_) {
        Entry& next = *toPrepare_.front();
        if (!FitsWindow(window_, ahead_, next.relay.ExpectedBytes))
            break;
        if (window_.Descriptors && next.relay.ExpectedFiles > 0) {
            if (!window_.Descriptors->TryTake(kDescriptorsPerPreparation))
                break;
            next.descriptors = kDescriptorsPerPreparation;
        }
        next.stage = Entry::Stage::Preparing;
        next.ahead = true;
        next.windowBytes = next.relay.ExpectedBytes;
        ++ahead_.Relays;
        ahead_.Bytes += next.windowBytes;
        ready_.push_back(std::move(toPrepare_.front()));
        toPrepare_.pop_front();
    }
    if (ready_.empty())
        return;
    if (idlePreparers_ > 0)
        prepareWork_.notify_all();
    // Each relay let go ahead gets a thread: as many as the window holds, and one for the relay
    // whose turn came while it was being prepared.
    std::size_t wanted = ready_.size() > idlePreparers_ ? ready_.size() - idlePreparers_ : 0;
    while (wanted > 0 && preparers_.size() < window_.Relays + 1) {
        auto slot = preparers_.emplace(preparers_.end());
        *slot = std::thread([this, slot] {
            prepareAhead();
            std::lock_guard lock(mu_);
            // Joined by the next start of a thread or by the destructor; the destructor may
            // have taken the list already.
            if (!ending_) {
                exited_.push_back(std::move(*slot));
                preparers_.erase(slot);
            }
        });
        --wanted;
    }
}

PreparedMedia Outbox::prepare(const Relay& relay) {
    try {
        return relay.Prepare();
    } catch (const std::exception& e) {
        log::Errorf("[Bridge] {}: its files could not be prepared: {}", relay.Description,
                    e.what());
    } catch (...) {
        log::Errorf("[Bridge] {}: its files could not be prepared", relay.Description);
    }
    return {};
}

void Outbox::prepareAhead() {
    std::unique_lock lock(mu_);
    for (;;) {
        ++idlePreparers_;
        const bool work = prepareWork_.wait_for(lock, kPreparerLinger,
                                                [this] { return ending_ || !ready_.empty(); });
        --idlePreparers_;
        if (!work || ready_.empty())
            return;
        EntryPtr entry = std::move(ready_.front());
        ready_.pop_front();
        lock.unlock();
        PreparedMedia media = prepare(entry->relay);
        const std::uint64_t bytes = bytesOf(media);
        lock.lock();
        if (window_.Descriptors && entry->descriptors > 0) {
            window_.Descriptors->Give(entry->descriptors);
            entry->descriptors = 0;
        }
        if (entry->dropped) {
            // Its outbox was closed meanwhile: the files go now, not with the relay's last
            // holder.
            lock.unlock();
            media.clear();
            entry.reset();
            lock.lock();
        } else {
            entry->prepared = std::move(media);
            entry->stage = Entry::Stage::Prepared;
            if (entry->ahead) {
                ahead_.Bytes = ahead_.Bytes - entry->windowBytes + bytes;
                entry->windowBytes = bytes;
            }
            entry.reset();
            prepared_.notify_all();
        }
        joinExited();
        schedule(); // the descriptors and bytes it held may let more go ahead
    }
}

void Outbox::joinExited() {
    // Those threads have left the lock for good; joining them is only their last return.
    for (std::thread& thread : exited_)
        thread.join();
    exited_.clear();
}

void Outbox::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        work_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        if (queue_.empty())
            break; // closed
        const bool wasFull = queue_.size() >= bound_;
        EntryPtr entry = std::move(queue_.front());
        queue_.pop_front();
        inProgress_ = entry->relay.Description;
        inProgressSince_ = entry->relay.Since;
        leaveWindow(*entry);
        // Not begun ahead (or let go but not yet taken by a thread): prepared here, now that
        // its turn has come. The oldest queued is the oldest of those lists too.
        bool prepareHere = false;
        if (entry->relay.Prepare && entry->stage == Entry::Stage::Waiting) {
            toPrepare_.pop_front();
            prepareHere = true;
        } else if (!ready_.empty() && ready_.front() == entry) {
            ready_.pop_front();
            if (window_.Descriptors && entry->descriptors > 0)
                window_.Descriptors->Give(entry->descriptors);
            entry->descriptors = 0;
            prepareHere = true;
        }
        if (prepareHere)
            entry->stage = Entry::Stage::Preparing;
        if (!toPrepare_.empty())
            schedule(); // one fewer ahead
        lock.unlock();
        if (wasFull)
            settled_.notify_all(); // room for a waiting Push
        PreparedMedia media;
        if (prepareHere) {
            media = prepare(entry->relay);
        } else if (entry->relay.Prepare) {
            lock.lock();
            prepared_.wait(lock, [&] { return entry->stage == Entry::Stage::Prepared; });
            media = std::move(entry->prepared);
            lock.unlock();
        }
        Relay& relay = entry->relay;
        // Whatever goes wrong in one relay (out of memory included) fails that relay alone.
        try {
            relay.Deliver(std::move(media));
        } catch (const std::exception& e) {
            log::Errorf("[Bridge] {} failed: {}", relay.Description, e.what());
        } catch (...) {
            log::Errorf("[Bridge] {} failed with an unknown exception", relay.Description);
        }
        // The source is finished before anything sees the relay gone (the tracker's entry goes
        // with Deliver), so a stop that finds no relay left confirms this one too.
        entry.reset();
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
    std::deque<EntryPtr> left;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        left.swap(queue_);
        toPrepare_.clear();
        for (EntryPtr& entry : ready_) {
            if (window_.Descriptors && entry->descriptors > 0)
                window_.Descriptors->Give(entry->descriptors);
            entry->descriptors = 0;
        }
        ready_.clear();
        for (EntryPtr& entry : left) {
            entry->dropped = true;
            leaveWindow(*entry);
        }
    }
    work_.notify_one();
    settled_.notify_all(); // the Pushes waiting for room give up
    std::vector<std::string> descriptions;
    for (EntryPtr& entry : left) {
        descriptions.push_back(entry->relay.Description);
        if (entry->relay.Ticket)
            entry->relay.Ticket->Abandon();
    }
    return descriptions; // the files prepared for them go with `left`
}

std::optional<std::string> Outbox::InProgress() const {
    std::lock_guard lock(mu_);
    return inProgress_;
}

bool Outbox::Join(std::chrono::steady_clock::time_point deadline) {
    {
        std::unique_lock lock(mu_);
        if (!settled_.wait_until(lock, deadline, [this] { return ended_ || !worker_.joinable(); }))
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
        backlog.OldestSince = queue_.front()->relay.Since;
    return backlog;
}

std::size_t Outbox::Queued() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

} // namespace velmora
