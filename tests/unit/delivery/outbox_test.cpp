#include "src/delivery/outbox.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A gate a relay waits at until the test opens it.
class Gate {
public:
    void Open() { opened_.set_value(); }
    void Wait() { shared_.wait(); }

private:
    std::promise<void> opened_;
    std::shared_future<void> shared_ = opened_.get_future().share();
};

// A relay without files to prepare.
Outbox::Relay plain(std::string description, std::function<void()> deliver,
                    RelayTicketPtr ticket = nullptr) {
    Outbox::Relay relay;
    relay.Description = std::move(description);
    relay.Deliver = [deliver = std::move(deliver)](PreparedMedia) { deliver(); };
    relay.Ticket = std::move(ticket);
    return relay;
}

auto farAway() {
    return std::chrono::steady_clock::now() + 60s;
}

TEST(OutboxTest, DeliversOneAtATimeInTheOrderPushed) {
    std::mutex mu;
    std::vector<int> delivered;
    int running = 0;
    int mostAtOnce = 0;
    {
        Outbox outbox("test");
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(outbox.Push(plain(
                "relay",
                [&, i] {
                    {
                        std::lock_guard lock(mu);
                        mostAtOnce = std::max(mostAtOnce, ++running);
                    }
                    std::this_thread::yield();
                    std::lock_guard lock(mu);
                    --running;
                    delivered.push_back(i);
                },
                nullptr)));
        }
        ASSERT_TRUE(outbox.Drain(farAway()));
    }
    std::vector<int> expected(50);
    for (int i = 0; i < 50; ++i)
        expected[i] = i;
    EXPECT_EQ(delivered, expected);
    EXPECT_EQ(mostAtOnce, 1);
}

TEST(OutboxTest, PastTheBoundPushWaitsAndNothingIsDropped) {
    Gate gate;
    std::atomic<int> delivered{0};
    Outbox outbox("test", 2);
    ASSERT_TRUE(outbox.Push(plain(
        "first",
        [&] {
            gate.Wait();
            ++delivered;
        },
        nullptr)));
    // The first is in progress; two more fill the queue.
    while (outbox.InProgress() != "first")
        std::this_thread::yield();
    ASSERT_TRUE(outbox.Push(plain(
        "2", [&] { ++delivered; }, nullptr)));
    ASSERT_TRUE(outbox.Push(plain(
        "3", [&] { ++delivered; }, nullptr)));
    EXPECT_EQ(outbox.Queued(), 2u);

    auto fourth = std::async(std::launch::async, [&] {
        return outbox.Push(plain(
            "4", [&] { ++delivered; }, nullptr));
    });
    EXPECT_EQ(fourth.wait_for(20ms), std::future_status::timeout); // full: it waits
    gate.Open();
    EXPECT_TRUE(fourth.get());
    ASSERT_TRUE(outbox.Drain(farAway()));
    EXPECT_EQ(delivered.load(), 4);
}

TEST(OutboxTest, CloseAbandonsWhatIsQueuedAndKeepsTheSourceUnfinished) {
    Gate gate;
    std::vector<bool> ends; // the tickets' outcomes
    std::mutex mu;
    auto ticket = [&] {
        return std::make_shared<RelayTicket>([&](bool finished) {
            std::lock_guard lock(mu);
            ends.push_back(finished);
        });
    };
    Outbox outbox("test");
    ASSERT_TRUE(outbox.Push(plain(
        "in progress", [&] { gate.Wait(); }, ticket())));
    while (!outbox.InProgress())
        std::this_thread::yield();
    ASSERT_TRUE(outbox.Push(plain(
        "queued a", [] { FAIL() << "abandoned relay ran"; }, ticket())));
    ASSERT_TRUE(outbox.Push(plain(
        "queued b", [] { FAIL() << "abandoned relay ran"; }, ticket())));

    EXPECT_FALSE(outbox.Drain(std::chrono::steady_clock::now() + 10ms));
    EXPECT_EQ(outbox.Close(), (std::vector<std::string>{"queued a", "queued b"}));
    EXPECT_EQ(outbox.InProgress(), "in progress");
    EXPECT_FALSE(outbox.Push(plain(
        "late", [] {}, ticket())));
    gate.Open();
    ASSERT_TRUE(outbox.Join(farAway()));
    std::lock_guard lock(mu);
    // Two abandoned in the queue, one refused, and the one that finished.
    EXPECT_EQ(std::count(ends.begin(), ends.end(), false), 3);
    EXPECT_EQ(std::count(ends.begin(), ends.end(), true), 1);
}

// Edits of one message that wait together: only the latest goes, in the place of the first,
// and every source is finished with it; the one in progress and other keys are left alone.
TEST(OutboxTest, AWaitingRelayOfTheSameMergeKeyIsReplaced) {
    Gate gate;
    std::mutex mu;
    std::vector<std::string> delivered, replaced;
    std::vector<bool> ends;
    auto relay = [&](std::string name, std::string key) {
        Outbox::Relay r{name,
                        {},
                        [&, name](PreparedMedia) {
                            if (name == "edit 1")
                                gate.Wait();
                            std::lock_guard lock(mu);
                            delivered.push_back(name);
                        },
                        std::make_shared<RelayTicket>([&](bool finished) {
                            std::lock_guard lock(mu);
                            ends.push_back(finished);
                        })};
        r.MergeKey = std::move(key);
        r.Replaced = [&, name] {
            std::lock_guard lock(mu);
            replaced.push_back(name);
        };
        return r;
    };
    Outbox outbox("test");
    ASSERT_TRUE(outbox.Push(relay("edit 1", "E:a")));
    while (outbox.InProgress() != "edit 1")
        std::this_thread::yield();
    for (int i = 2; i <= 5; ++i) {
        ASSERT_TRUE(outbox.Push(relay("edit " + std::to_string(i), "E:a")));
        if (i == 2) {
            ASSERT_TRUE(outbox.Push(relay("other", "E:b")));
        } else if (i == 3) {
            ASSERT_TRUE(outbox.Push(relay("message", "")));
        }
    }
    EXPECT_EQ(outbox.Queued(), 3u);
    gate.Open();
    ASSERT_TRUE(outbox.Drain(farAway()));
    std::lock_guard lock(mu);
    EXPECT_EQ(delivered, (std::vector<std::string>{"edit 1", "edit 5", "other", "message"}));
    EXPECT_EQ(replaced, (std::vector<std::string>{"edit 2", "edit 3", "edit 4"}));
    EXPECT_EQ(std::count(ends.begin(), ends.end(), true), 7);
}

TEST(OutboxTest, ARelayThatThrowsFailsAloneAndStillFinishesItsSource) {
    bool finished = false;
    int after = 0;
    {
        Outbox outbox("test");
        ASSERT_TRUE(outbox.Push(plain(
            "thrower", [] { throw std::runtime_error("boom"); },
            std::make_shared<RelayTicket>([&](bool f) { finished = f; }))));
        ASSERT_TRUE(outbox.Push(plain(
            "next", [&] { ++after; }, nullptr)));
        ASSERT_TRUE(outbox.Drain(farAway()));
    }
    EXPECT_TRUE(finished);
    EXPECT_EQ(after, 1);
}

} // namespace
} // namespace velmora
