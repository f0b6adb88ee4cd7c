#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace velmora::platform {

// Threads that start on demand, one per waiting job up to MaxThreads, and end after
// IdleTimeout without work, so a quiet pool holds no threads at all. At most MaxQueued jobs
// wait for a thread; Submit blocks beyond that, so nothing is ever dropped for lack of room.
// All operations are safe from any thread; jobs must not call Stop or destroy the pool.
class WorkerPool {
public:
    struct Limits {
        std::size_t MaxThreads = 64;
        std::size_t MaxQueued = 1024;
        std::chrono::milliseconds IdleTimeout{10'000};
    };

    explicit WorkerPool(Limits limits);
    // Drops queued jobs (with a log line), waits for running ones unless Stop abandoned them.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a job, waiting while MaxQueued jobs are queued. False once Stop was called (the job
    // is not run). An exception escaping a job is logged and swallowed. When the system refuses
    // a thread and the pool has none, the job runs on the caller's thread. `bytes`: what the job
    // holds, counted in HeldBytes until it has run.
    bool Submit(std::function<void()> job, std::size_t bytes = 0);

    // Takes no more jobs and lets the threads work through the queue until `deadline`; then
    // drops what is still queued and abandons what still runs, a log line for each (the
    // threads finish on their own later). Returns the number of abandoned jobs.
    std::size_t Stop(std::chrono::steady_clock::time_point deadline);

    // Waits until no job runs, or the deadline; true when none runs.
    bool WaitIdle(std::chrono::steady_clock::time_point deadline);

    std::size_t Queued() const;
    // The bytes of the jobs queued or running, as Submit was told.
    std::size_t HeldBytes() const;
    std::size_t Running() const;
    std::size_t Threads() const;

    struct State;

private:
    std::shared_ptr<State> state_; // shared with the threads, which may outlive the pool
};

} // namespace velmora::platform
