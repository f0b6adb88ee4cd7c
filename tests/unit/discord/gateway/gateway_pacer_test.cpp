#include "platform/discord/gateway/gateway_pacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// A pacer on a clock the test moves.
struct PacerRig {
    using Clock = GatewayPacer::Clock;
    GatewayPacer pacer{1s, 10s};
    Clock::time_point now{};

    milliseconds Delay(bool identify, double random01 = 0.0) {
        return pacer.Delay(now, identify, random01);
    }
    // Waits the delay, connects, identifies (or resumes), stays up for `up`, and ends.
    milliseconds Session(bool identify, milliseconds up, bool invalidSession = false,
                         double random01 = 0.0) {
        const auto delay = Delay(identify, random01);
        now += delay;
        if (identify)
            pacer.Identified(now);
        pacer.SessionUp(now);
        now += up;
        pacer.Ended(now, invalidSession);
        return delay;
    }
    // Waits the delay and fails before READY or RESUMED.
    milliseconds Failure(double random01 = 0.0) {
        const auto delay = Delay(false, random01);
        now += delay + 100ms;
        pacer.Ended(now, false);
        return delay;
    }
};

TEST(GatewayPacer, ReconnectsAtOnceAfterASessionAndBacksOffOnlyAfterFailures) {
    // 'S': a session of 10 s, 'L': one of 60 s, 's': one ended at once, 'F': a failed attempt.
    struct Case {
        const char* name;
        std::string steps;
        std::vector<milliseconds> delays;
    };
    const Case cases[] = {
        {"sessions that end (op 7, a drop) after a while", "SSSS", {0ms, 0ms, 0ms, 0ms}},
        {"a server down after a session", "LFFFFFFFF", {0ms, 0ms, 1s, 2s, 4s, 8s, 10s, 10s, 10s}},
        // Short outages close together: each starts over, however short the session between.
        {"any session that came up starts the back-off over",
         "SFFFSFFF",
         {0ms, 0ms, 1s, 2s, 4s, 0ms, 1s, 2s}},
        {"a session of a few seconds between outages", "FFFsFF", {0ms, 1s, 2s, 4s, 0ms, 1s}},
        // op 7 right after every RESUMED: the first reconnect is prompt, the rest are paced.
        {"a storm", "ssssssss", {0ms, 0ms, 1s, 2s, 4s, 5s, 5s, 5s}},
        {"a storm that calms down", "sssSsS", {0ms, 0ms, 1s, 2s, 0ms, 0ms}},
        // Short sessions now and then (faults one right after another) are no failures: a
        // later outage starts its back-off from the failures alone.
        {"storms leave the failures' count alone",
         "sssSssSFF",
         {0ms, 0ms, 1s, 2s, 0ms, 0ms, 1s, 0ms, 1s}},
    };
    for (const Case& c : cases) {
        PacerRig rig;
        std::vector<milliseconds> delays;
        for (char step : c.steps) {
            switch (step) {
            case 'S':
                delays.push_back(rig.Session(false, 10s));
                break;
            case 'L':
                delays.push_back(rig.Session(false, 60s));
                break;
            case 's':
                delays.push_back(rig.Session(false, 50ms));
                break;
            default:
                delays.push_back(rig.Failure());
                break;
            }
        }
        EXPECT_EQ(delays, c.delays) << c.name;
    }
}

TEST(GatewayPacer, JitterTakesUpToAQuarterOffTheBackOff) {
    struct Case {
        double random01;
        milliseconds delay; // after three failures: 4 s without jitter
    };
    for (const Case c : {Case{0.0, 4000ms}, Case{0.5, 3500ms}, Case{0.9999, 3000ms},
                         Case{-1.0, 4000ms}, Case{7.0, 3000ms}}) {
        PacerRig rig;
        rig.Failure();
        rig.Failure();
        rig.Failure();
        EXPECT_EQ(rig.Delay(false, c.random01), c.delay) << c.random01;
    }
}

TEST(GatewayPacer, WaitsOneToFiveSecondsAfterAnInvalidSession) {
    struct Case {
        double random01;
        milliseconds delay;
    };
    for (const Case c : {Case{0.0, 1000ms}, Case{0.5, 3000ms}, Case{0.9999, 4999ms},
                         Case{-1.0, 1000ms}, Case{7.0, 5000ms}}) {
        PacerRig rig;
        rig.Failure();
        rig.Failure();
        rig.Session(false, 100ms, true); // the back-off now stands at 2 s
        EXPECT_EQ(rig.Delay(false, c.random01), c.delay) << c.random01;
        // The Invalid Session wait replaces the prompt attempt, once.
        EXPECT_EQ(rig.Delay(false), 0ms) << c.random01;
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
        bool invalidSession; // op 9 after every READY, else op 7
        int maxIdentifies;   // sessions in one simulated hour
    };
    for (const Case c :
         {Case{"op 9 after READY", true, 721}, Case{"op 7 after READY", false, 721}}) {
        PacerRig rig;
        const auto end = rig.now + 1h;
        int identifies = 0;
        while (rig.now < end) {
            rig.Session(true, 1ms, c.invalidSession, 0.0);
            ++identifies;
        }
        EXPECT_LE(identifies, c.maxIdentifies) << c.name;
        EXPECT_GE(identifies, 600) << c.name; // it does keep trying, every 5 s or so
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
    EXPECT_EQ(rig.Delay(true), std::chrono::ceil<milliseconds>(start + 24h - rig.now));
    EXPECT_EQ(rig.Delay(false), 0ms); // resuming needs no Identify
    rig.now = start + 24h;
    EXPECT_EQ(rig.Delay(true), 0ms);
}

} // namespace
} // namespace velmora::platform
