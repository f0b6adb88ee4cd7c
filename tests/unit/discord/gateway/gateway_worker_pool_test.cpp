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
    int Count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// Jobs that block until released, counting starts and finishes.
struct Blockers {
    Gate started;
    Gate finished;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    std::function<void()> Job() {
        return [this] {
            started.Arrive();
            released.wait();
            finished.Arrive();
        };
    }
};

bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms); // polling a count the pool offers no wait for
    }
    return true;
}

WorkerPool::Limits limits(std::size_t threads, std::size_t queued = 1024,
                          std::chrono::milliseconds idle = 10s) {
    return WorkerPool::Limits{threads, queued, idle};
}

TEST(WorkerPool, StartsAThreadPerWaitingJobUpToTheCap) {
    struct Case {
        std::size_t maxThreads;
        int jobs;
    };
    for (const Case c : {Case{64, 20}, Case{3, 10}, Case{1, 4}}) {
        WorkerPool pool(limits(c.maxThreads));
        Blockers blockers;
        for (int i = 0; i < c.jobs; ++i) {
            ASSERT_TRUE(pool.Submit(blockers.Job()));
        }
        const int running = std::min<int>(c.jobs, static_cast<int>(c.maxThreads));
        ASSERT_TRUE(blockers.started.WaitFor(running)) << c.maxThreads;
        EXPECT_EQ(pool.Threads(), static_cast<std::size_t>(running)) << c.maxThreads;
        EXPECT_EQ(pool.Running(), static_cast<std::size_t>(running)) << c.maxThreads;
        EXPECT_EQ(pool.Queued(), static_cast<std::size_t>(c.jobs - running)) << c.maxThreads;
        EXPECT_EQ(blockers.started.Count(), running) << c.maxThreads;
        blockers.release.set_value();
        EXPECT_TRUE(blockers.finished.WaitFor(c.jobs)) << c.maxThreads;
    }
}

TEST(WorkerPool, ASingleThreadRunsJobsInOrder) {
    WorkerPool pool(limits(1));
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

TEST(WorkerPool, AThrowingJobDoesNotKillItsThread) {
    WorkerPool pool(limits(1));
    Gate done;
    pool.Submit([] { throw std::runtime_error("handler bug"); });
    pool.Submit([] { throw std::bad_alloc(); });
    pool.Submit([] { throw 42; });
    pool.Submit([&] { done.Arrive(); });
    EXPECT_TRUE(done.WaitFor(1));
}

TEST(WorkerPool, IdleThreadsEndAndComeBackOnDemand) {
    WorkerPool pool(limits(8, 1024, 20ms));
    for (int round = 0; round < 2; ++round) {
        Blockers blockers;
        for (int i = 0; i < 5; ++i) {
            pool.Submit(blockers.Job());
        }
        ASSERT_TRUE(blockers.started.WaitFor(5));
        EXPECT_EQ(pool.Threads(), 5u);
        blockers.release.set_value();
        ASSERT_TRUE(blockers.finished.WaitFor(5));
        EXPECT_TRUE(eventually([&] { return pool.Threads() == 0; })) << pool.Threads();
    }
}

TEST(WorkerPool, AFullQueueBlocksTheSubmitterInsteadOfDropping) {
    WorkerPool pool(limits(1, 2));
    Blockers blockers;
    pool.Submit(blockers.Job());
    ASSERT_TRUE(blockers.started.WaitFor(1));
    pool.Submit(blockers.Job());
    pool.Submit(blockers.Job());
    EXPECT_EQ(pool.Queued(), 2u);

    auto fourth = std::async(std::launch::async, [&] { return pool.Submit(blockers.Job()); });
    // Nothing can make room, so the fourth must still be waiting.
    EXPECT_EQ(fourth.wait_for(100ms), std::future_status::timeout);
    blockers.release.set_value();
    EXPECT_TRUE(fourth.get());
    EXPECT_TRUE(blockers.finished.WaitFor(4));
}

TEST(WorkerPool, HoldsTheBytesOfQueuedAndRunningJobsUntilTheyEnd) {
    WorkerPool pool(limits(1));
    Blockers blockers;
    ASSERT_TRUE(pool.Submit(blockers.Job(), 4 << 20));
    ASSERT_TRUE(blockers.started.WaitFor(1));
    ASSERT_TRUE(pool.Submit(blockers.Job(), 3 << 20));
    ASSERT_TRUE(pool.Submit(blockers.Job()));
    // The running one still holds its message, as do the two waiting.
    EXPECT_EQ(pool.HeldBytes(), std::size_t{7} << 20);
    blockers.release.set_value();
    ASSERT_TRUE(blockers.finished.WaitFor(3));
    EXPECT_TRUE(eventually([&] { return pool.HeldBytes() == 0; }));
}

TEST(WorkerPool, StopRunsWhatWasQueuedWithinTheDeadline) {
    WorkerPool pool(limits(2));
    Gate done;
    for (int i = 0; i < 50; ++i) {
        pool.Submit([&] { done.Arrive(); });
    }
    EXPECT_EQ(pool.Stop(std::chrono::steady_clock::now() + 30s), 0u);
    EXPECT_EQ(done.Count(), 50);
    EXPECT_FALSE(pool.Submit([&] { done.Arrive(); }));
    EXPECT_EQ(pool.Stop(std::chrono::steady_clock::now() + 30s), 0u); // a second Stop: no-op
    EXPECT_EQ(done.Count(), 50);
}

TEST(WorkerPool, StopAbandonsJobsStillRunningAtTheDeadline) {
    Blockers blockers;
    {
        WorkerPool pool(limits(2));
        for (int i = 0; i < 3; ++i) {
            pool.Submit(blockers.Job());
        }
        ASSERT_TRUE(blockers.started.WaitFor(2));
        EXPECT_EQ(pool.Stop(std::chrono::steady_clock::now() + 50ms), 2u);
        EXPECT_EQ(pool.Queued(), 0u); // the third never started and never will
        EXPECT_FALSE(pool.Submit(blockers.Job()));
        // Destroying the pool must not wait for the abandoned jobs.
    }
    blockers.release.set_value();
    EXPECT_TRUE(blockers.finished.WaitFor(2));
    EXPECT_EQ(blockers.started.Count(), 2);
}

TEST(WorkerPool, DestructionWaitsForTheRunningJob) {
    std::atomic<bool> finished{false};
    Gate started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread releaser;
    {
        WorkerPool pool(limits(1));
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
