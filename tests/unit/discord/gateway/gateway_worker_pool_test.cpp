#include "platform/discord/gateway/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;

// Counts arrivals and lets waiters block until a number is reached. The wait has a generous
// bound only so that a broken pool fails the test instead of hanging it.
class Gate {
public:
    void Arrive() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool WaitFor(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return count_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

TEST(WorkerPool, RunsJobsConcurrently) {
    constexpr int kJobs = 4;
    WorkerPool pool(kJobs);
    EXPECT_EQ(pool.Size(), std::size_t{kJobs});
    Gate started;
    Gate finished;
    // Each job waits until all have started: this only completes if they run at once.
    for (int i = 0; i < kJobs; ++i) {
        pool.Submit([&] {
            started.Arrive();
            started.WaitFor(kJobs);
            finished.Arrive();
        });
    }
    EXPECT_TRUE(finished.WaitFor(kJobs));
}

TEST(WorkerPool, ASingleWorkerRunsJobsInOrder) {
    WorkerPool pool(1);
    std::mutex mutex;
    std::vector<int> order;
    Gate done;
    for (int i = 0; i < 20; ++i) {
        pool.Submit([&, i] {
            {
                std::lock_guard lock(mutex);
                order.push_back(i);
            }
            done.Arrive();
        });
    }
    ASSERT_TRUE(done.WaitFor(20));
    std::lock_guard lock(mutex);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    }
}

TEST(WorkerPool, AThrowingJobDoesNotKillItsWorker) {
    WorkerPool pool(1);
    Gate done;
    pool.Submit([] { throw std::runtime_error("handler bug"); });
    pool.Submit([] { throw 42; });
    pool.Submit([&] { done.Arrive(); });
    EXPECT_TRUE(done.WaitFor(1));
}

TEST(WorkerPool, DestructionWaitsForTheRunningJob) {
    std::atomic<bool> finished{false};
    Gate started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread releaser;
    {
        WorkerPool pool(1);
        pool.Submit([&] {
            started.Arrive();
            released.wait();
            finished = true;
        });
        for (int i = 0; i < 5; ++i) {
            pool.Submit([] {});
        }
        ASSERT_TRUE(started.WaitFor(1));
        // Released from outside while the destructor is (most likely) already waiting.
        releaser = std::thread([&] {
            std::this_thread::sleep_for(20ms);
            release.set_value();
        });
    }
    EXPECT_TRUE(finished);
    releaser.join();
}

} // namespace
} // namespace velmora::platform
