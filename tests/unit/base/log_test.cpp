#include "platform/base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>

namespace velmora::log {
namespace {

struct tm fixedTime() {
    struct tm t {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    return t;
}

TEST(LogFormat, PrefixAndLineFeed) {
    struct Case {
        std::string message;
        std::string entry;
    };
    const Case cases[] = {
        {"hello", "2026/01/05 07:08:09 hello\n"},
        {"ends in feed\n", "2026/01/05 07:08:09 ends in feed\n"},
        {"two\nlines", "2026/01/05 07:08:09 two\nlines\n"},
        {"", "2026/01/05 07:08:09 \n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatEntry(c.message, fixedTime()), c.entry) << c.message;
    }
}

TEST(LogRedaction, EveryOccurrenceOfEitherToken) {
    SetSecrets({"123:tg-token", "ds.token", ""});
    EXPECT_EQ(Redact("url /bot123:tg-token/getMe and 123:tg-token again, Bot ds.token"),
              "url /bot[REDACTED]/getMe and [REDACTED] again, Bot [REDACTED]");
    EXPECT_EQ(Redact("nothing secret"), "nothing secret");
    SetSecrets({});
}

TEST(LogWrite, OneRedactedEntryPerCall) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    SetSecrets({"s3cret"});
    SetOutputFd(fds[1]);
    Write("token s3cret here");
    Logf("{} and {}", "multi\nline", 42);
    SetOutputFd(STDERR_FILENO);
    SetSecrets({});
    close(fds[1]);
    std::string out;
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, n);
    close(fds[0]);
    // Two entries: the second spans two lines, only its first carries the time.
    ASSERT_EQ(out.size() > 40, true) << out;
    EXPECT_NE(out.find(" token [REDACTED] here\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" multi\nline and 42\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cret"), std::string::npos);
}

} // namespace
} // namespace velmora::log
