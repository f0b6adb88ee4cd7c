#include "platform/discord/gateway/worker_pool.h"

#include "platform/base/log.h"

#include <exception>
#include <system_error>

namespace velmora::platform {

namespace {

void runGuarded(const std::function<void()>& job) {
    try {
        job();
    } catch (const std::exception& e) {
        log::Logf("[Discord] message handler failed: {}", e.what());
    } catch (...) {
        log::Write("[Discord] message handler failed with an unknown exception");
    }
}

} // namespace

WorkerPool::WorkerPool(std::size_t workers) {
    workers = workers == 0 ? 1 : workers;
    threads_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        try {
            threads_.emplace_back([this] { run(); });
        } catch (const std::system_error& e) {
            log::Logf("[Discord] could only start {} of {} handler threads: {}", threads_.size(),
                      workers, e.what());
            break;
        }
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

void WorkerPool::Submit(std::function<void()> job) {
    if (threads_.empty()) {
        runGuarded(job);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void WorkerPool::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                return;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
            ++running_;
        }
        runGuarded(job);
        {
            std::lock_guard lock(mutex_);
            --running_;
        }
        idle_.notify_all();
    }
}

bool WorkerPool::WaitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return idle_.wait_until(lock, deadline, [this] { return queue_.empty() && running_ == 0; });
}

} // namespace velmora::platform
