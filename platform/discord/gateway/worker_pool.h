#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::platform {

// A fixed set of threads taking jobs from one queue, so jobs run concurrently but the number of
// threads never grows with the load. Submit is safe from any thread.
class WorkerPool {
public:
    // Starts `workers` threads (at least one). If the system refuses threads, runs with those
    // it got; with none at all, Submit runs each job on the caller's thread.
    explicit WorkerPool(std::size_t workers);
    // Lets running jobs finish, drops queued ones, and joins the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a job. An exception escaping a job is logged and swallowed.
    void Submit(std::function<void()> job);

    // Waits until no job is queued or running, or the deadline passes; true when idle.
    bool WaitIdle(std::chrono::steady_clock::time_point deadline);

    std::size_t Size() const { return threads_.size(); }

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::size_t running_ = 0;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace velmora::platform
