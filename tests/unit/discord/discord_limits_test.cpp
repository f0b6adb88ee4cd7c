#include "platform/discord/discord_limits.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;

TEST(CutToMessageLimit, KeepsWhatDiscordAllowsAndCutsAtACharacter) {
    struct Case {
        const char* name;
        std::string content;
        std::size_t characters; // returned: 0 when it fitted
        std::string kept;
    };
    const std::string limit(kMaxMessageCharacters, 'a');
    std::string cyrillic;
    for (std::size_t i = 0; i < kMaxMessageCharacters; ++i)
        cyrillic += "\u0436";
    const Case cases[] = {
        {"short", "hello", 0, "hello"},
        {"exactly the limit", limit, 0, limit},
        {"one past", limit + "b", kMaxMessageCharacters + 1, limit},
        {"four MiB", std::string(4 << 20, 'x'), std::size_t{4} << 20,
         std::string(kMaxMessageCharacters, 'x')},
        // Two bytes a character: 8,000 bytes fit, one more character does not.
        {"multi-byte at the limit", cyrillic, 0, cyrillic},
        {"multi-byte past it", cyrillic + "\u0436", kMaxMessageCharacters + 1, cyrillic},
    };
    for (const Case& c : cases) {
        std::string content = c.content;
        EXPECT_EQ(CutToMessageLimit(content), c.characters) << c.name;
        EXPECT_EQ(content, c.kept) << c.name;
    }
}

TEST(SnowflakeFromTheFuture, RefusesIdsMadeBeyondTheMargin) {
    // 2027-01-03T12:00:00Z.
    const std::chrono::system_clock::time_point now{1'798'977'600'000ms};
    const auto idAt = [](std::chrono::milliseconds unix) {
        return static_cast<std::uint64_t>(unix.count() - 1'420'070'400'000) << 22;
    };
    struct Case {
        const char* name;
        std::uint64_t id;
        bool refused;
    };
    const Case cases[] = {
        {"now", idAt(1'798'977'600'000ms) | 0x3FFFFF, false},
        {"an hour old", idAt(1'798'974'000'000ms), false},
        {"the first snowflake", 0, false},
        {"within the margin", idAt(1'798'977'600'000ms + 59min), false},
        {"past the margin", idAt(1'798'977'600'000ms + 61min), true},
        {"the largest id", 18'446'744'073'709'551'615u, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SnowflakeFromTheFuture(c.id, now), c.refused) << c.name;
}

} // namespace
} // namespace velmora::platform
