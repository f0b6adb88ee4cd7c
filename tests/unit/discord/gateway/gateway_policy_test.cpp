#include "platform/discord/gateway/gateway_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;

TEST(ClassifyGatewayClose, FollowsTheCloseCodeTable) {
    using enum GatewayCloseAction;
    struct Case {
        int code;
        GatewayCloseAction action;
        std::string_view name;
    };
    const Case cases[] = {
        {1000, Resume, ""},
        {1001, Resume, ""},
        {1006, Resume, ""},
        {4000, Resume, "unknown error"},
        {4001, Resume, "unknown opcode"},
        {4002, Resume, "decode error"},
        {4003, Resume, "not authenticated"},
        {4004, Stop, "authentication failed"},
        {4005, Resume, "already authenticated"},
        {4006, Resume, ""},
        {4007, Identify, "invalid seq"},
        {4008, Resume, "rate limited"},
        {4009, Identify, "session timed out"},
        {4010, Stop, "invalid shard"},
        {4011, Stop, "sharding required"},
        {4012, Stop, "invalid API version"},
        {4013, Stop, "invalid intents"},
        {4014, Stop, "disallowed intents"},
        {4015, Resume, ""},
    };
    for (const Case& c : cases) {
        const GatewayCloseVerdict verdict = ClassifyGatewayClose(c.code);
        EXPECT_EQ(verdict.Action, c.action) << c.code;
        EXPECT_EQ(verdict.Name, c.name) << c.code;
        // A final code must tell the operator what to fix.
        EXPECT_EQ(verdict.Advice.empty(), c.action != Stop) << c.code;
    }
}

std::vector<std::chrono::seconds> take(GatewayBackoff& backoff, int count) {
    std::vector<std::chrono::seconds> delays;
    for (int i = 0; i < count; ++i) {
        delays.push_back(backoff.Next());
    }
    return delays;
}

TEST(GatewayBackoff, StartsAtOnceThenDoublesToTheCap) {
    GatewayBackoff backoff(1s, 600s);
    EXPECT_EQ(take(backoff, 13),
              (std::vector<std::chrono::seconds>{0s, 1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s,
                                                 512s, 600s, 600s}));
    // Many more failures stay at the cap without overflowing.
    for (int i = 0; i < 200; ++i) {
        backoff.Next();
    }
    EXPECT_EQ(backoff.Next(), 600s);
}

TEST(GatewayBackoff, ResetStartsOverAtOnce) {
    GatewayBackoff backoff(1s, 600s);
    take(backoff, 5);
    backoff.Reset();
    EXPECT_EQ(take(backoff, 3), (std::vector<std::chrono::seconds>{0s, 1s, 2s}));
}

TEST(GatewayBackoff, HonoursOtherSettings) {
    GatewayBackoff backoff(3s, 10s);
    EXPECT_EQ(take(backoff, 5), (std::vector<std::chrono::seconds>{0s, 3s, 6s, 10s, 10s}));
}

// A pacer on a clock the test moves.
struct PacerRig {
    using Clock = GatewayPacer::Clock;
    GatewayPacer pacer{1s, 600s};
    Clock::time_point now{};

    std::chrono::milliseconds Delay(bool identify, double random01 = 0.5) {
        return pacer.Delay(now, identify, random01);
    }
    // Waits the delay, connects, identifies (or resumes), stays up for `up`, and ends.
    std::chrono::milliseconds Session(bool identify, std::chrono::milliseconds up,
                                      bool invalidSession = false, double random01 = 0.5) {
        const auto delay = Delay(identify, random01);
        now += delay;
        if (identify) {
            pacer.Identified(now);
        }
        pacer.SessionUp(now);
        now += up;
        pacer.Ended(now, invalidSession);
        return delay;
    }
};

TEST(GatewayPacer, BacksOffAfterShortSessionsAndStartsOverAfterAStableOne) {
    struct Case {
        const char* name;
        std::chrono::milliseconds up; // how long each session lasts
        std::vector<std::chrono::milliseconds> delays;
    };
    const Case cases[] = {
        // A Reconnect right after every READY: the waits grow as for failed attempts.
        {"short sessions", 100ms, {0ms, 1s, 2s, 4s, 8s}},
        {"just under a minute", 59s, {0ms, 1s, 2s, 4s}},
        {"a minute or more", 60s, {0ms, 0ms, 0ms}},
    };
    for (const Case& c : cases) {
        PacerRig rig;
        std::vector<std::chrono::milliseconds> delays;
        for (std::size_t i = 0; i < c.delays.size(); ++i) {
            delays.push_back(rig.Session(false, c.up));
        }
        EXPECT_EQ(delays, c.delays) << c.name;
    }
}

TEST(GatewayPacer, WaitsOneToFiveSecondsAfterAnInvalidSession) {
    struct Case {
        double random01;
        std::chrono::milliseconds delay;
    };
    for (const Case c : {Case{0.0, 1000ms}, Case{0.5, 3000ms}, Case{0.9999, 4999ms},
                         Case{-1.0, 1000ms}, Case{7.0, 5000ms}}) {
        PacerRig rig;
        rig.Session(false, 100ms);
        rig.Session(false, 100ms); // the back-off now stands at 2 s
        rig.Session(false, 100ms, true);
        EXPECT_EQ(rig.Delay(false, c.random01), c.delay) << c.random01;
        // The Invalid Session wait replaces one back-off step without consuming it.
        EXPECT_EQ(rig.Delay(false), 4s) << c.random01;
    }
}

TEST(GatewayPacer, IdentifiesAtMostOnceInFiveSeconds) {
    PacerRig rig;
    rig.Session(true, 100ms, true, 0.0); // answered with Invalid Session (not resumable)
    // Wanted: 1 s after the Invalid Session; allowed: 5 s after the Identify.
    EXPECT_EQ(rig.Delay(true, 0.0), 4900ms);
    rig.pacer.Ended(rig.now, true);
    EXPECT_EQ(rig.Delay(false, 0.0), 1000ms); // a resume is not an Identify
    rig.now += 10s;
    EXPECT_EQ(rig.Delay(true, 0.0), 1000ms);
}

TEST(GatewayPacer, AServerRejectingEverySessionGetsFewIdentifies) {
    struct Case {
        const char* name;
        bool invalidSession; // op 9 after every READY, else op 7 (a resume would follow)
        int maxIdentifies;   // sessions in one simulated hour
    };
    for (const Case c :
         {Case{"op 9 after READY", true, 721}, Case{"op 7 after READY", false, 16}}) {
        PacerRig rig;
        const auto end = rig.now + 1h;
        int identifies = 0;
        while (rig.now < end) {
            rig.Session(true, 1ms, c.invalidSession, 0.0);
            ++identifies;
        }
        EXPECT_LE(identifies, c.maxIdentifies) << c.name;
        EXPECT_GE(identifies, 5) << c.name; // it does keep trying
    }
}

TEST(GatewayPacer, KeepsUnderAThousandIdentifiesADay) {
    PacerRig rig;
    const auto start = rig.now;
    for (int i = 0; i < 1000; ++i) {
        rig.pacer.Identified(rig.now);
        rig.now += 5s;
    }
    // The 1,001st waits until the first is a day old.
    EXPECT_EQ(rig.Delay(true), std::chrono::ceil<std::chrono::milliseconds>(start + 24h - rig.now));
    EXPECT_EQ(rig.Delay(false), 1s); // resuming needs no Identify
    rig.now = start + 24h;
    EXPECT_EQ(rig.Delay(true), 2s);
}

TEST(WithGatewayQuery, AppendsVersionAndEncoding) {
    struct Case {
        const char* url;
        const char* expected;
    };
    const Case cases[] = {
        {"wss://gateway.discord.gg", "wss://gateway.discord.gg?v=9&encoding=json"},
        {"wss://gateway.discord.gg/", "wss://gateway.discord.gg/?v=9&encoding=json"},
        {"ws://127.0.0.1:8080/gateway", "ws://127.0.0.1:8080/gateway?v=9&encoding=json"},
        {"ws://127.0.0.1:8080/gateway?shard=a",
         "ws://127.0.0.1:8080/gateway?shard=a&v=9&encoding=json"},
        {"ws://127.0.0.1:8080/g#frag", "ws://127.0.0.1:8080/g?v=9&encoding=json"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WithGatewayQuery(c.url), c.expected) << c.url;
    }
}

TEST(ParseGatewayUrl, SplitsHostPortAndTarget) {
    struct Case {
        const char* url;
        bool secure;
        const char* host;
        const char* port;
        const char* hostHeader;
        const char* target;
    };
    const Case cases[] = {
        {"wss://gateway.discord.gg?v=9&encoding=json", true, "gateway.discord.gg", "443",
         "gateway.discord.gg", "/?v=9&encoding=json"},
        {"WSS://Gateway.Example:443/", true, "Gateway.Example", "443", "Gateway.Example", "/"},
        {"wss://gw.example:8443/a/b?x=1", true, "gw.example", "8443", "gw.example:8443",
         "/a/b?x=1"},
        {"ws://127.0.0.1:39123/gateway?v=9", false, "127.0.0.1", "39123", "127.0.0.1:39123",
         "/gateway?v=9"},
        {"ws://localhost", false, "localhost", "80", "localhost", "/"},
        {"ws://[::1]:9000/g", false, "::1", "9000", "[::1]:9000", "/g"},
        {"wss://[::1]/", true, "::1", "443", "[::1]", "/"},
        {"wss://host:/", true, "host", "443", "host", "/"}, // an empty port is the default
    };
    for (const Case& c : cases) {
        const auto endpoint = ParseGatewayUrl(c.url);
        ASSERT_TRUE(endpoint) << c.url << ": " << endpoint.error().Text();
        EXPECT_EQ(endpoint->Secure, c.secure) << c.url;
        EXPECT_EQ(endpoint->Host, c.host) << c.url;
        EXPECT_EQ(endpoint->Port, c.port) << c.url;
        EXPECT_EQ(endpoint->HostHeader, c.hostHeader) << c.url;
        EXPECT_EQ(endpoint->Target, c.target) << c.url;
    }
}

TEST(ParseGatewayUrl, RejectsWhatItCannotConnectTo) {
    const char* const cases[] = {
        "",
        "gateway.discord.gg",
        "https://gateway.discord.gg",
        "wss://",
        "wss:///path",
        "wss://host:0",
        "wss://host:65536",
        "wss://host:12a",
        "ws://[::1",
        "ws://[::1]x",
        "wss://user:pass@host",
    };
    for (const char* url : cases) {
        EXPECT_FALSE(ParseGatewayUrl(url)) << url;
    }
}

} // namespace
} // namespace velmora::platform
