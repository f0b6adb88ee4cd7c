/*
 * Checks a byte budget that transfers share, first by direct calls and then through HttpClient
 * with a loopback server.
 */
#include "platform/http/answer_budget.h"
#include "platform/http/http_client.h"
#include "tests/unit/support/loopback_http_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::platform {
namespace {

using velmora::testsupport::LoopbackHttpServer;

TEST(AnswerBudget, TakesUpToItsLimitAndGetsBytesBack) {
    AnswerBudget budget(100);
    struct Step {
        char Op; // 't' take, 'g' give
        std::uint64_t Bytes;
        bool Taken;
    };
    // The steps build on one another. Refusing 41 after 60 must take nothing, or the following 40
    // would not fit exactly. The last step would wrap a plain sum, 100 plus the largest value
    // giving 99, and so seem to fit.
    const std::vector<Step> steps = {
        {'t', 60, true}, {'t', 41, false}, {'t', 40, true}, {'t', 1, false},
        {'g', 60, true}, {'t', 60, true},  {'t', 0, true},  {'t', ~0ull, false},
    };
    for (const Step& step : steps) {
        if (step.Op == 'g') {
            budget.Give(step.Bytes);
            continue;
        }
        EXPECT_EQ(budget.Take(step.Bytes), step.Taken) << step.Bytes;
    }
}

// A body held in memory counts against the budget while it arrives, and gives it back after.
TEST(AnswerBudget, BoundsTheAnswersOfTransfersTogether) {
    LoopbackHttpServer server;
    auto http = HttpClient::Create();
    ASSERT_TRUE(http);
    AnswerBudget budget(64 * 1024);
    auto get = [&](std::size_t size) {
        server.Script({{200, "OK", {}, std::string(size, 'a')}});
        HttpRequest request;
        request.Url = server.BaseUrl() + "/answer";
        request.Budget = &budget;
        return (*http)->Perform(request);
    };
    // Three answers of 40 KiB exceed 64 KiB together, so the second round passes only if the first
    // gave its bytes back.
    for (int round = 0; round < 3; ++round) {
        auto fits = get(40 * 1024);
        ASSERT_TRUE(fits) << fits.error().Text();
        EXPECT_EQ(fits->Body.size(), 40u * 1024);
    }
    auto tooMuch = get(100 * 1024);
    ASSERT_FALSE(tooMuch);
    EXPECT_NE(tooMuch.error().Text().find("65536 bytes, their limit together"), std::string::npos)
        << tooMuch.error().Text();
    // Succeeds only if the failed transfer has also returned what it had counted.
    EXPECT_TRUE(budget.Take(64 * 1024)); // nothing is left taken
}

} // namespace
} // namespace velmora::platform
