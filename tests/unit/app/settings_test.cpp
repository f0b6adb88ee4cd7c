#include "src/app/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace velmora {
namespace {

Getenv fakeEnv(std::map<std::string, std::string> values) {
    return [values](const char* name) {
        auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    };
}

TEST(ServiceSettings, Defaults) {
    auto settings = readServiceSettings(fakeEnv({}));
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->Bridge.TelegramApiUrl, "https://api.telegram.org");
    EXPECT_EQ(settings->Bridge.DiscordApiUrl, "https://discord.com/api");
    EXPECT_EQ(settings->Bridge.StallTimeout, std::chrono::seconds(60));
    EXPECT_FALSE(settings->Bridge.AllowMentions);
    EXPECT_EQ(settings->MessageCacheLimit, 10000u);
}

TEST(ServiceSettings, TrimmedValuesAndTrailingSlash) {
    auto settings = readServiceSettings(fakeEnv({{"TELEGRAM_API_URL", " http://127.0.0.1:1/ "},
                                                 {"DISCORD_API_URL", "http://127.0.0.1:2/api//"},
                                                 {"MESSAGE_CACHE_LIMIT", " 5 "},
                                                 {"HTTP_STALL_TIMEOUT", "3"},
                                                 {"DISCORD_ALLOW_MENTIONS", "TRUE"}}));
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->Bridge.TelegramApiUrl, "http://127.0.0.1:1");
    EXPECT_EQ(settings->Bridge.DiscordApiUrl, "http://127.0.0.1:2/api");
    EXPECT_EQ(settings->MessageCacheLimit, 5u);
    EXPECT_EQ(settings->Bridge.StallTimeout, std::chrono::seconds(3));
    EXPECT_TRUE(settings->Bridge.AllowMentions);
}

TEST(ServiceSettings, InvalidValuesNameTheVariable) {
    struct Case {
        const char* name;
        const char* value;
    };
    const Case cases[] = {
        {"MESSAGE_CACHE_LIMIT", "0"},        {"MESSAGE_CACHE_LIMIT", "-5"},
        {"MESSAGE_CACHE_LIMIT", "lots"},     {"HTTP_STALL_TIMEOUT", "1.5"},
        {"DISCORD_ALLOW_MENTIONS", "maybe"}, {"TELEGRAM_API_URL", "ftp://x"},
        {"DISCORD_API_URL", "discord.com"},
    };
    for (const auto& c : cases) {
        auto settings = readServiceSettings(fakeEnv({{c.name, c.value}}));
        ASSERT_FALSE(settings.has_value()) << c.name << "=" << c.value;
        EXPECT_NE(settings.error().Text().find(c.name), std::string::npos)
            << settings.error().Text();
    }
}

} // namespace
} // namespace velmora
