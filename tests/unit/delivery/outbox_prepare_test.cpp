// The outbox's prepare stage: how far ahead it fetches, that delivery keeps its order whatever
// order the preparations end in, and that every prepared file goes on every path.
#include "src/delivery/outbox.h"
#include "tests/unit/support/unit_temp_folder.h"

#include "platform/base/temp_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

auto farAway() {
    return std::chrono::steady_clock::now() + 60s;
}

// What the relays did, and a way to wait for it: preparations running, the most at once, the
// deliveries in order.
class Record {
public:
    void Started() {
        std::lock_guard lock(mu_);
        most_ = std::max(most_, ++running_);
        changed_.notify_all();
    }
    void Ended() {
        std::lock_guard lock(mu_);
        --running_;
    }
    void Delivered(std::string what) {
        std::lock_guard lock(mu_);
        delivered_.push_back(std::move(what));
        changed_.notify_all();
    }
    // Waits until that many preparations run at once.
    bool WaitRunning(int count) {
        std::unique_lock lock(mu_);
        return changed_.wait_until(lock, farAway(), [&] { return running_ >= count; });
    }
    int Most() {
        std::lock_guard lock(mu_);
        return most_;
    }
    std::vector<std::string> Deliveries() {
        std::lock_guard lock(mu_);
        return delivered_;
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    int running_ = 0;
    int most_ = 0;
    std::vector<std::string> delivered_;
};

// Opened once by the test; every relay waiting at it goes on.
class Gate {
public:
    void Open() { opened_.set_value(); }
    void Wait() const { shared_.wait(); }

private:
    std::promise<void> opened_;
    std::shared_future<void> shared_ = opened_.get_future().share();
};

// A temporary file of `bytes` bytes, owned as a fetched file is.
DownloadedFile fetchedFile(std::size_t bytes) {
    auto temp = platform::TempFile::Create(testsupport::UnitTempFolder(), "outbox_test_", ".bin");
    if (!temp)
        throw std::runtime_error(temp.error().Text());
    const std::string data(bytes, 'x');
    if (::write(temp->Fd(), data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        throw std::runtime_error("write failed");
    (void)temp->Close();
    DownloadedFile file{"f.bin", temp->Path(), "application/octet-stream", std::nullopt};
    file.Owner.emplace(std::move(*temp));
    return file;
}

PreparedMedia only(PreparedFile file) {
    PreparedMedia media;
    media.push_back(std::move(file));
    return media;
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

TEST(OutboxPrepareTest, PreparesAheadWithinTheWindow) {
    struct Case {
        std::string name;
        PrepareWindow window;
        std::optional<DescriptorReserve::Reading> descriptors; // unset: no reserve
        std::uint64_t expectedBytes;                           // each relay's
        std::size_t expectedFiles;                             // each relay's
        int ahead; // preparations running ahead of the relay being delivered
    };
    const std::size_t kept = kDescriptorsKeptFree;
    const std::size_t each = kDescriptorsPerPreparation;
    using Reading = DescriptorReserve::Reading;
    const Case cases[] = {
        {"eight ahead of the one delivered", {}, std::nullopt, 0, 1, 8},
        {"the bytes ahead", {8, 100, nullptr}, std::nullopt, 40, 1, 2},
        {"larger than the window: alone ahead", {8, 100, nullptr}, std::nullopt, 500, 1, 1},
        {"unknown sizes", {8, 100, nullptr}, std::nullopt, 0, 1, 8},
        {"the descriptors left for two", {}, Reading{10, 10 + kept + 2 * each}, 0, 1, 2},
        {"no descriptor left: each at its turn", {}, Reading{10, 10 + kept}, 0, 1, 0},
        {"relays without files take no descriptors", {}, Reading{10, 10 + kept}, 0, 0, 8},
    };
    constexpr int kRelays = 12;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record record;
        Gate gate;
        std::optional<DescriptorReserve> reserve;
        PrepareWindow window = c.window;
        if (c.descriptors) {
            reserve.emplace([&c] { return c.descriptors; });
            window.Descriptors = &*reserve;
        }
        {
            Outbox outbox("test", 100, window);
            // Being delivered while the others wait behind it.
            Outbox::Relay front;
            front.Description = "front";
            front.Deliver = [&](PreparedMedia) {
                gate.Wait();
                record.Delivered("front");
            };
            ASSERT_TRUE(outbox.Push(std::move(front)));
            while (outbox.InProgress() != "front")
                std::this_thread::yield();
            for (int i = 0; i < kRelays; ++i) {
                Outbox::Relay relay;
                relay.Description = std::to_string(i);
                relay.ExpectedBytes = c.expectedBytes;
                relay.ExpectedFiles = c.expectedFiles;
                relay.Prepare = [&] {
                    record.Started();
                    gate.Wait();
                    record.Ended();
                    return PreparedMedia{};
                };
                relay.Deliver = [&record, i](PreparedMedia) {
                    record.Delivered(std::to_string(i));
                };
                ASSERT_TRUE(outbox.Push(std::move(relay)));
            }
            ASSERT_TRUE(record.WaitRunning(c.ahead));
            // Later, a relay whose turn comes unprepared is prepared at its turn beside those
            // ahead, which the window bounds.
            EXPECT_EQ(record.Most(), c.ahead);
            gate.Open();
            ASSERT_TRUE(outbox.Drain(farAway()));
        }
        std::vector<std::string> inOrder{"front"};
        for (int i = 0; i < kRelays; ++i)
            inOrder.push_back(std::to_string(i));
        EXPECT_EQ(record.Deliveries(), inOrder);
    }
}

// Preparations end in any order; each relay is delivered at its turn with its own files.
TEST(OutboxPrepareTest, DeliversInPushOrderWithItsOwnPreparation) {
    constexpr int kRelays = 5;
    Record record;
    std::vector<Gate> gates(kRelays);
    Outbox outbox("test");
    for (int i = 0; i < kRelays; ++i) {
        Outbox::Relay relay;
        relay.Description = std::to_string(i);
        relay.ExpectedFiles = 1;
        relay.Prepare = [&, i] {
            record.Started();
            gates[i].Wait();
            PreparedFile file;
            file.Item.Url = "u" + std::to_string(i);
            file.Problem = i % 2 == 0 ? "" : "download failed: HTTP 404 Not Found";
            return only(std::move(file));
        };
        relay.Deliver = [&, i](PreparedMedia media) {
            ASSERT_EQ(media.size(), 1u);
            record.Delivered(std::to_string(i) + " " + media[0].Item.Url + " " + media[0].Problem);
        };
        ASSERT_TRUE(outbox.Push(std::move(relay)));
    }
    // Text relays between them go in their place too, without waiting for any preparation but
    // those before them.
    Outbox::Relay text;
    text.Description = "text";
    text.Deliver = [&](PreparedMedia media) {
        EXPECT_TRUE(media.empty());
        record.Delivered("text");
    };
    ASSERT_TRUE(outbox.Push(std::move(text)));
    ASSERT_TRUE(record.WaitRunning(kRelays));
    for (int i = kRelays - 1; i >= 0; --i)
        gates[i].Open();
    ASSERT_TRUE(outbox.Drain(farAway()));
    EXPECT_EQ(record.Deliveries(), (std::vector<std::string>{
                                       "0 u0 ",
                                       "1 u1 download failed: HTTP 404 Not Found",
                                       "2 u2 ",
                                       "3 u3 download failed: HTTP 404 Not Found",
                                       "4 u4 ",
                                       "text",
                                   }));
}

// A prepared file goes with its relay, however the relay ends, unless its delivery took it.
TEST(OutboxPrepareTest, PreparedFilesAreRemovedOnEveryPath) {
    enum class Path { Delivered, HandedOver, DeliveryThrew, AbandonedPrepared, PreparedAfterClose };
    struct Case {
        std::string name;
        Path path;
        bool delivered; // the relay's Deliver ran
        bool kept;      // the file is still there after the outbox is gone
    };
    const Case cases[] = {
        {"delivered", Path::Delivered, true, false},
        {"handed over by the delivery", Path::HandedOver, true, true},
        {"the delivery threw", Path::DeliveryThrew, true, false},
        {"abandoned at the stop, prepared", Path::AbandonedPrepared, false, false},
        {"prepared after the outbox closed", Path::PreparedAfterClose, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mu;
        std::string path;       // the relay's file, once fetched
        std::string handedOver; // the file the delivery took
        bool delivered = false;
        Gate front; // holds the relay before it in delivery
        Gate fetch; // holds the relay's preparation
        std::promise<void> begun;
        std::promise<void> fetched;
        {
            Outbox outbox("test");
            Outbox::Relay first;
            first.Description = "first";
            first.Deliver = [&](PreparedMedia) { front.Wait(); };
            ASSERT_TRUE(outbox.Push(std::move(first)));

            Outbox::Relay relay;
            relay.Description = "with a file";
            relay.ExpectedFiles = 1;
            relay.Prepare = [&] {
                begun.set_value();
                fetch.Wait();
                PreparedFile file;
                file.File = fetchedFile(10);
                {
                    std::lock_guard lock(mu);
                    path = file.File->TempPath;
                }
                fetched.set_value();
                return only(std::move(file));
            };
            relay.Deliver = [&](PreparedMedia media) {
                {
                    std::lock_guard lock(mu);
                    delivered = true;
                }
                if (c.path == Path::HandedOver)
                    handedOver = media.at(0).File->Owner->Release();
                if (c.path == Path::DeliveryThrew)
                    throw std::runtime_error("boom");
            };
            ASSERT_TRUE(outbox.Push(std::move(relay)));

            while (outbox.InProgress() != "first")
                std::this_thread::yield();
            switch (c.path) {
            case Path::Delivered:
            case Path::HandedOver:
            case Path::DeliveryThrew:
                fetch.Open();
                front.Open();
                ASSERT_TRUE(outbox.Drain(farAway()));
                break;
            case Path::AbandonedPrepared:
                fetch.Open();
                fetched.get_future().wait();
                EXPECT_EQ(outbox.Close(), std::vector<std::string>{"with a file"});
                front.Open();
                break;
            case Path::PreparedAfterClose:
                begun.get_future().wait();
                EXPECT_EQ(outbox.Close(), std::vector<std::string>{"with a file"});
                fetch.Open();
                front.Open();
                break;
            }
        } // the outbox gone: its threads joined
        std::lock_guard lock(mu);
        EXPECT_EQ(delivered, c.delivered);
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(exists(path), c.kept);
        if (!handedOver.empty())
            ::unlink(handedOver.c_str());
    }
}

} // namespace
} // namespace velmora
