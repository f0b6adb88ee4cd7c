#include "platform/discord/gateway/worker_pool.h"

#include "platform/base/log.h"

#include <malloc.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace velmora::platform {

struct WorkerPool::State {
    explicit State(Limits limitsIn) : limits(limitsIn) {
        limits.MaxThreads = limits.MaxThreads == 0 ? 1 : limits.MaxThreads;
        limits.MaxQueued = limits.MaxQueued == 0 ? 1 : limits.MaxQueued;
    }

    Limits limits;
    mutable std::mutex mutex;
    std::condition_variable work;    // a job was queued, or the pool is closing
    std::condition_variable room;    // a job left the queue
    std::condition_variable changed; // a job or a thread finished
    struct Job {
        std::function<void()> Run;
        std::size_t Bytes = 0;
    };
    std::deque<Job> queue;
    std::size_t heldBytes = 0; // of the jobs queued or running
    std::size_t threads = 0;
    std::size_t idle = 0; // threads waiting for work (and not yet woken)
    std::size_t busy = 0;
    bool closing = false;
    bool abandoned = false; // Stop left jobs running: nobody waits for them
};

namespace {

void runGuarded(const std::function<void()>& job) {
    try {
        job();
    } catch (const std::exception& e) {
        log::Errorf("[Discord] message handler failed: {}", e.what());
    } catch (...) {
        log::Errorf("[Discord] message handler failed with an unknown exception");
    }
}

void logDropped(std::size_t count) {
    if (count > 0) {
        log::Errorf("[Discord] stop: {} received messages were not relayed", count);
    }
}

// The thread keeps the state alive, so it may finish after the pool is gone.
void work(std::shared_ptr<WorkerPool::State> state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        ++state->idle;
        const bool woken = state->work.wait_for(lock, state->limits.IdleTimeout, [&] {
            return state->closing || !state->queue.empty();
        });
        --state->idle;
        if (state->queue.empty()) {
            if (state->closing || !woken) {
                break;
            }
            continue;
        }
        WorkerPool::State::Job job = std::move(state->queue.front());
        state->queue.pop_front();
        ++state->busy;
        state->room.notify_one();
        lock.unlock();
        runGuarded(job.Run);
        job.Run = nullptr; // what the job captured goes before the lock is taken again
        lock.lock();
        state->heldBytes -= job.Bytes;
        --state->busy;
        state->changed.notify_all();
    }
    --state->threads;
    const bool lastWentIdle = state->threads == 0 && !state->closing;
    state->changed.notify_all();
    lock.unlock();
    if (lastWentIdle) {
        // A burst leaves free memory in the malloc arenas of the threads that served it; an
        // idle bridge hands it back.
        malloc_trim(0);
    }
}

} // namespace

WorkerPool::WorkerPool(Limits limits) : state_(std::make_shared<State>(limits)) {}

WorkerPool::~WorkerPool() {
    std::unique_lock lock(state_->mutex);
    std::deque<State::Job> dropped;
    if (!state_->closing) {
        state_->closing = true;
        dropped.swap(state_->queue);
        logDropped(dropped.size());
    }
    state_->work.notify_all();
    state_->room.notify_all();
    if (!state_->abandoned) {
        state_->changed.wait(lock, [&] { return state_->threads == 0; });
    }
    lock.unlock();
}

bool WorkerPool::Submit(std::function<void()> job, std::size_t bytes) {
    std::unique_lock lock(state_->mutex);
    state_->room.wait(
        lock, [&] { return state_->closing || state_->queue.size() < state_->limits.MaxQueued; });
    if (state_->closing) {
        return false;
    }
    state_->queue.push_back({std::move(job), bytes});
    state_->heldBytes += bytes;
    // Each idle thread takes one job; the rest need threads of their own.
    if (state_->queue.size() <= state_->idle || state_->threads >= state_->limits.MaxThreads) {
        state_->work.notify_one();
        return true;
    }
    try {
        std::thread(work, state_).detach();
        ++state_->threads;
    } catch (const std::system_error& e) {
        log::Warnf("[Discord] cannot start a handler thread ({} running): {}", state_->threads,
                   e.what());
        if (state_->threads == 0) {
            State::Job mine = std::move(state_->queue.back());
            state_->queue.pop_back();
            state_->heldBytes -= mine.Bytes;
            lock.unlock();
            runGuarded(mine.Run);
        }
    }
    return true;
}

std::size_t WorkerPool::Stop(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    if (state_->closing) {
        return 0;
    }
    state_->closing = true;
    state_->work.notify_all();
    state_->room.notify_all();
    state_->changed.wait_until(lock, deadline,
                               [&] { return state_->queue.empty() && state_->busy == 0; });
    std::deque<State::Job> dropped;
    dropped.swap(state_->queue);
    for (const State::Job& job : dropped)
        state_->heldBytes -= job.Bytes;
    const std::size_t running = state_->busy;
    state_->abandoned = running > 0;
    state_->work.notify_all();
    lock.unlock();
    logDropped(dropped.size());
    for (std::size_t i = 0; i < running; ++i) {
        log::Errorf("[Discord] stop: a message handler was still running and is abandoned");
    }
    return running;
}

bool WorkerPool::WaitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_until(lock, deadline, [&] { return state_->busy == 0; });
}

std::size_t WorkerPool::Queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

std::size_t WorkerPool::HeldBytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->heldBytes;
}

std::size_t WorkerPool::Running() const {
    std::lock_guard lock(state_->mutex);
    return state_->busy;
}

std::size_t WorkerPool::Threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

} // namespace velmora::platform
