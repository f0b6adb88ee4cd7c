/*
 * Decides when a watched loop counts as stalled, and checks how the service manager's variables
 * become a watchdog interval and a message. The stall tests pass made-up time points to
 * LoopProgress and stalledLoop, so no test waits for real time to pass. The notification tests
 * give watchdogSetting raw strings, then send one real datagram through ServiceNotifier to a
 * socket the test has bound.
 */
#include "src/app/service_notify.h"
#include "src/app/watchdog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = LoopProgress::Clock;

TEST(Watchdog, ALoopStallsOnlyWhenItsTickAndAnnouncedQuietAreBothOver) {
    const Clock::time_point t0{};
    struct Case {
        const char* what;
        Clock::duration sinceTick;
        Clock::duration quiet;
        bool stalled;
    };
    // A loop is stalled once the time since its tick reaches its announced quiet plus the interval
    // of 60 s. With 90 s of quiet the limit is 150 s: 140 s is fine and exactly 150 s is stalled.
    // With 600 s of quiet it would be 660 s.
    const Case cases[] = {
        {"ticked just now", 0s, 0s, false},
        {"ticked within the interval", 59s, 0s, false},
        {"no tick for the interval", 60s, 0s, true},
        {"in a long poll it announced", 140s, 90s, false},
        {"past the long poll and the interval", 150s, 90s, true},
        {"in a back-off of ten minutes", 600s, 600s, false},
    };
    for (const auto& c : cases) {
        auto poller = std::make_shared<LoopProgress>(t0);
        poller->TickAt(t0, c.quiet);
        auto gateway = std::make_shared<LoopProgress>(t0);
        // The second loop ticks at the very moment of the check, so it is never the stalled one.
        // The name returned has to be the first loop's.
        gateway->TickAt(t0 + c.sinceTick, 0s);
        std::vector<WatchedLoop> loops{{"poller", poller}, {"gateway", gateway}};
        auto stalled = stalledLoop(t0 + c.sinceTick, loops, 60s);
        EXPECT_EQ(stalled.has_value(), c.stalled) << c.what;
        if (stalled) {
            EXPECT_EQ(*stalled, "poller") << c.what;
        }
    }
}

TEST(Watchdog, TheLatestTickReplacesALongerQuiet) {
    const Clock::time_point t0{};
    auto loop = std::make_shared<LoopProgress>(t0);
    loop->TickAt(t0, 600s);    // a back-off
    loop->TickAt(t0 + 1s, 0s); // then a quick turn of the loop, which then hangs
    // The second tick gives 1 + 0 + 60 = 61 s, so the loop is stalled at 62 s. Had the first
    // tick's quiet been kept, the hang would go unnoticed until 660 s.
    EXPECT_TRUE(stalledLoop(t0 + 62s, {{"loop", loop}}, 60s).has_value());
}

TEST(ServiceNotify, WatchdogIntervalIsOursWithinBoundsAndAnUnusableValueIsSaid) {
    struct Case {
        const char* usec;
        const char* pid;
        std::optional<std::chrono::microseconds> interval;
        const char* note; // what the line says; "" for none
    };
    const std::chrono::microseconds kMax = std::chrono::hours(24);
    // Whole numbers outside 1 s to 24 h are moved to the nearer bound and noted, even those too
    // long for 64 bits. Zero, signs, units and blanks give no interval and a note. A process ID
    // that is different or unreadable gives no interval without a note, as the variable isn't
    // meant for this process.
    const Case cases[] = {
        {"", "", std::nullopt, ""},
        {"30000000", "", 30s, ""},
        {"30000000", "42", 30s, ""},
        {"30000000", "43", std::nullopt, ""}, // set for another process
        {"30000000", "x", std::nullopt, ""},
        {"1000000", "", 1s, ""},
        {"86400000000", "", kMax, ""},
        // A ping every half microsecond would be a busy loop.
        {"1", "", 1s, "WATCHDOG_USEC 1 is outside 1 s to 24 h; the watchdog takes 1 s"},
        {"2", "", 1s, "the watchdog takes 1 s"},
        // Near 2^63 a deadline of now + interval would overflow the clock.
        {"9223372036854775807", "", kMax, "the watchdog takes 86400 s"},
        {"18446744073709551615", "", kMax, "the watchdog takes 86400 s"},
        {"99999999999999999999999", "", kMax, "the watchdog takes 86400 s"},
        {"0", "", std::nullopt, "WATCHDOG_USEC \"0\" is not a whole number"},
        {"-5", "", std::nullopt, "WATCHDOG_USEC \"-5\" is not a whole number"},
        {"abc", "", std::nullopt, "no watchdog pings"},
        {"10s", "", std::nullopt, "no watchdog pings"},
        {" 5", "", std::nullopt, "no watchdog pings"},
    };
    for (const auto& c : cases) {
        WatchdogSetting setting = watchdogSetting(c.usec, c.pid, 42);
        EXPECT_EQ(setting.Interval, c.interval) << c.usec << " " << c.pid;
        // An empty note needs an exact comparison: searching for an empty string succeeds in any
        // text.
        if (*c.note == '\0')
            EXPECT_EQ(setting.Note, "") << c.usec;
        else
            EXPECT_NE(setting.Note.find(c.note), std::string::npos)
                << c.usec << ": " << setting.Note;
    }
}

// systemd may name a socket in the abstract namespace ("@..."); both forms must reach it.
TEST(ServiceNotify, ReachesAnAbstractSocket) {
    // The process ID keeps test runs at the same time from binding the same name.
    const std::string name = "velmora-notify-test-" + std::to_string(::getpid());
    int server = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The name starts one byte in, so the zero byte before it marks the address as abstract.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // Every byte within the given length belongs to an abstract name. Passing the size of the
    // whole struct would add trailing zeros and bind a different name.
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    std::map<std::string, std::string> env{{"NOTIFY_SOCKET", "@" + name},
                                           {"WATCHDOG_USEC", "4000000"}};
    // The map is captured by reference and must outlive the notifier. Looking up a variable that
    // isn't there inserts an empty string.
    const ServiceNotifier notifier([&env](const char* variable) { return env[variable]; });
    notifier.Send("READY=1");
    char buffer[64] = {};
    // A local datagram is already queued once it has been sent, so there is no need to wait. If
    // none came, this fails at once instead of hanging the test.
    ssize_t n = ::recv(server, buffer, sizeof buffer, MSG_DONTWAIT);
    ::close(server);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "READY=1");
    EXPECT_EQ(notifier.WatchdogInterval(), std::chrono::microseconds(4'000'000));
}

} // namespace
} // namespace velmora
