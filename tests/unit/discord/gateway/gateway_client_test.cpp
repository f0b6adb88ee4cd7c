// The gateway client against a scripted WebSocket gateway on 127.0.0.1: what the black-box
// suite cannot reach from outside the binary (Stop, SessionReady, the observer, a failing hook).

#include "platform/base/log.h"
#include "platform/discord/gateway/discord_gateway.h"

#include "tests/unit/support/captured_log.h"
#include "tests/unit/support/fake_gateway.h"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::platform {
namespace {

namespace json = boost::json;
using testsupport::FakeGateway;
using testsupport::Peer;
using namespace std::chrono_literals;

json::object ready(std::string_view sessionID, const std::string& resumeUrl) {
    return {{"session_id", sessionID}, {"resume_gateway_url", resumeUrl}};
}

bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms); // the client offers no wait for these states
    }
    return true;
}

GatewaySettings testSettings() {
    GatewaySettings settings;
    settings.Token = "Bot test";
    settings.HandshakeTimeout = 10s;
    return settings;
}

TEST(DiscordGateway, ReportsTheSessionAndClosesWithAFrameOnStop) {
    std::promise<int> closeCode;
    std::string url;
    FakeGateway server({
        [&](Peer& peer) {
            peer.Hello();
            EXPECT_EQ(peer.ReceiveOp(), 2);
            peer.Dispatch("READY", ready("s1", url));
            peer.Send({{"op", 7}}); // reconnect, resume
            peer.HoldUntilClosed();
        },
        [&](Peer& peer) {
            peer.Hello();
            EXPECT_EQ(peer.ReceiveOp(), 6);
            peer.Dispatch("RESUMED", json::object());
            peer.HoldUntilClosed();
            closeCode.set_value(peer.CloseCode);
        },
    });
    url = server.Url();
    std::atomic<int> started{0}, resumed{0}, disconnected{0}, reconnecting{0};
    GatewayObserver observer;
    observer.OnSessionStarted = [&] { ++started; };
    observer.OnSessionResumed = [&] { ++resumed; };
    observer.OnDisconnected = [&] { ++disconnected; };
    observer.OnReconnecting = [&] { ++reconnecting; };
    CapturedLog captured;
    auto gateway = DiscordGateway::Create(
        testSettings(), [&] { return Result<std::string>(url); }, [](DiscordMessageRecord) {},
        observer);
    EXPECT_FALSE(gateway->SessionReady());

    EXPECT_FALSE(gateway->Open());
    ASSERT_TRUE(eventually([&] { return gateway->Stats().Resumes == 1; }));
    EXPECT_TRUE(eventually([&] { return gateway->SessionReady(); }));
    const GatewayStats stats = gateway->Stats();
    EXPECT_EQ(stats.SessionsStarted, 1u);
    EXPECT_EQ(stats.Reconnects, 1u);
    EXPECT_EQ((std::vector<int>{started, resumed, disconnected, reconnecting}),
              (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(captured.Count("[Discord] gateway session started"), 1) << captured.Text();
    EXPECT_EQ(captured.Count("[Discord] gateway session resumed"), 1) << captured.Text();

    gateway->Stop(std::chrono::steady_clock::now() + 5s);
    EXPECT_FALSE(gateway->SessionReady());
    auto code = closeCode.get_future();
    ASSERT_EQ(code.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(code.get(), 1000);
    gateway->Stop(std::chrono::steady_clock::now() + 5s); // again: nothing to do
    EXPECT_EQ(server.Connections(), 2);
}

TEST(DiscordGateway, AFailingHookCostsTheConnectionNotTheClient) {
    std::string url;
    std::promise<void> delivered;
    FakeGateway server({
        [&](Peer& peer) {
            peer.Hello();
            EXPECT_EQ(peer.ReceiveOp(), 2);
            peer.Dispatch("READY", ready("s1", url));
            peer.HoldUntilClosed();
        },
        [&](Peer& peer) {
            peer.Hello();
            EXPECT_EQ(peer.ReceiveOp(), 6); // the session survived the failure
            peer.Dispatch("RESUMED", json::object());
            peer.Message("after the failure");
            peer.HoldUntilClosed();
        },
    });
    url = server.Url();
    GatewayObserver observer;
    std::atomic<bool> thrown{false};
    observer.OnSessionStarted = [&] {
        if (!thrown.exchange(true)) {
            throw std::bad_alloc();
        }
    };
    CapturedLog captured;
    GatewaySettings settings = testSettings();
    auto gateway = DiscordGateway::Create(
        settings, [&] { return Result<std::string>(url); },
        [&](DiscordMessageRecord message) {
            if (message.Content == "after the failure") {
                delivered.set_value();
            }
        },
        observer);
    EXPECT_FALSE(gateway->Open()); // READY arrived before the hook failed
    auto arrived = delivered.get_future();
    ASSERT_EQ(arrived.wait_for(30s), std::future_status::ready) << captured.Text();
    EXPECT_EQ(captured.Count("[Discord] gateway client failed: std::bad_alloc; reconnecting"), 1)
        << captured.Text();
    EXPECT_EQ(gateway->Stats().Resumes, 1u);
}

// The guild events reach the hook on the I/O thread, so a message after them finds their names;
// one that cannot be read is dropped alone.
TEST(DiscordGateway, GuildEventsReachTheirHookBeforeTheMessagesAfterThem) {
    std::string url;
    FakeGateway server({
        [&](Peer& peer) {
            peer.Hello();
            EXPECT_EQ(peer.ReceiveOp(), 2);
            peer.Dispatch("READY", ready("s1", url));
            peer.Dispatch("GUILD_CREATE",
                          {{"id", "g"},
                           {"channels", json::array{{{"id", "c1"}, {"name", "general"}}}},
                           {"roles", json::array{{{"id", "g"}, {"name", "@everyone"}}}}});
            peer.Dispatch("GUILD_ROLE_CREATE", {{"role", {{"id", "r"}, {"name", "x"}}}});
            peer.Dispatch("CHANNEL_UPDATE", {{"id", "c1"}, {"guild_id", "g"}, {"name", "renamed"}});
            peer.Message("after them");
            peer.HoldUntilClosed();
        },
    });
    url = server.Url();
    std::mutex mu;
    std::vector<std::string> seen; // guarded by mu
    GatewayObserver observer;
    observer.OnGuildEvent = [&](const DiscordGuildEvent& event) {
        std::lock_guard lock(mu);
        for (const auto& channel : event.Channels)
            seen.push_back(event.GuildID + ":" + channel.ID + "=" + channel.Name);
    };
    std::promise<std::vector<std::string>> atMessage;
    CapturedLog captured;
    auto gateway = DiscordGateway::Create(
        testSettings(), [&] { return Result<std::string>(url); },
        [&](DiscordMessageRecord) {
            std::lock_guard lock(mu);
            atMessage.set_value(seen);
        },
        observer);
    EXPECT_FALSE(gateway->Open());
    auto names = atMessage.get_future();
    ASSERT_EQ(names.wait_for(10s), std::future_status::ready) << captured.Text();
    EXPECT_EQ(names.get(), (std::vector<std::string>{"g:c1=general", "g:c1=renamed"}));
    EXPECT_EQ(captured.Count("[Discord] dropped a gateway payload: GUILD_ROLE_CREATE has no "
                             "string guild id"),
              1)
        << captured.Text();
    gateway->Stop(std::chrono::steady_clock::now() + 5s);
}

TEST(DiscordGateway, StopWaitsForHandlersAndAbandonsThoseStillRunning) {
    std::string url;
    FakeGateway server({
        [&](Peer& peer) {
            peer.Hello();
            EXPECT_EQ(peer.ReceiveOp(), 2);
            peer.Dispatch("READY", ready("s1", url));
            peer.Message("slow");
            peer.Message("quick");
            peer.HoldUntilClosed();
        },
    });
    url = server.Url();
    std::promise<void> releaseSlow;
    std::shared_future<void> slowReleased = releaseSlow.get_future().share();
    std::atomic<int> finished{0};
    std::atomic<int> started{0};
    CapturedLog captured;
    GatewaySettings settings = testSettings();
    settings.MaxHandlerThreads = 2; // the two handlers run side by side
    {
        auto gateway = DiscordGateway::Create(
            settings, [&] { return Result<std::string>(url); },
            [&, slowReleased](DiscordMessageRecord message) {
                ++started;
                if (message.Content == "slow") {
                    slowReleased.wait();
                } else {
                    std::this_thread::sleep_for(100ms); // still running when Stop begins
                }
                ++finished;
            });
        EXPECT_FALSE(gateway->Open());
        ASSERT_TRUE(eventually([&] { return started == 2; }));
        gateway->Stop(std::chrono::steady_clock::now() + 2s);
        EXPECT_EQ(finished, 1); // the quick one was waited for
        EXPECT_EQ(
            captured.Count("[Discord] stop: a message handler was still running and is abandoned"),
            1)
            << captured.Text();
    } // destroying the gateway does not wait for the abandoned handler
    releaseSlow.set_value();
    EXPECT_TRUE(eventually([&] { return finished == 2; }));
}

} // namespace
} // namespace velmora::platform
