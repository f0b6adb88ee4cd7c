#include "src/app/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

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
    EXPECT_EQ(settings->Bridge.DeliveryRetryLimit, std::chrono::seconds(300));
    EXPECT_EQ(settings->Bridge.DiscordUploadLimitBytes, 10u * 1048576u);
    EXPECT_EQ(settings->Bridge.TelegramUploadLimitBytes, 50u * 1048576u);
    EXPECT_TRUE(settings->Bridge.TelegramAllowedChats.empty());
    EXPECT_EQ(settings->StopTimeout, std::chrono::seconds(20));
    EXPECT_FALSE(settings->MetricsAddr.has_value());
}

TEST(ServiceSettings, NewSettingsRead) {
    auto settings = readServiceSettings(fakeEnv({{"DELIVERY_RETRY_LIMIT", "0"},
                                                 {"DISCORD_UPLOAD_LIMIT_MB", "25"},
                                                 {"TELEGRAM_UPLOAD_LIMIT_MB", "2000"},
                                                 {"STOP_TIMEOUT", "5"},
                                                 {"TELEGRAM_ALLOWED_CHATS", " -1001, +42 ,7"},
                                                 {"METRICS_ADDR", "[::1]:9464"}}));
    ASSERT_TRUE(settings.has_value()) << settings.error().Text();
    EXPECT_EQ(settings->Bridge.DeliveryRetryLimit, std::chrono::seconds(0));
    EXPECT_EQ(settings->Bridge.DiscordUploadLimitBytes, 25u * 1048576u);
    EXPECT_EQ(settings->Bridge.TelegramUploadLimitBytes, 2000ull * 1048576u);
    EXPECT_EQ(settings->StopTimeout, std::chrono::seconds(5));
    EXPECT_EQ(settings->Bridge.TelegramAllowedChats, (std::vector<std::int64_t>{-1001, 42, 7}));
    ASSERT_TRUE(settings->MetricsAddr.has_value());
    EXPECT_EQ(settings->MetricsAddr->Host, "::1");
    EXPECT_EQ(settings->MetricsAddr->Port, 9464);
}

TEST(ServiceSettings, StateFileAllowsAWeekOfRepeats) {
    auto memory = readServiceSettings(fakeEnv({}));
    ASSERT_TRUE(memory.has_value());
    EXPECT_EQ(memory->StateFile, "");
    EXPECT_EQ(memory->CatchupLimit, 500u);
    EXPECT_FALSE(readServiceSettings(fakeEnv({{"DELIVERY_RETRY_LIMIT", "604800"}})).has_value());

    auto state = readServiceSettings(fakeEnv({{"STATE_FILE", " state.db "},
                                              {"DELIVERY_RETRY_LIMIT", "604800"},
                                              {"CATCHUP_LIMIT", "0"}}));
    ASSERT_TRUE(state.has_value()) << state.error().Text();
    EXPECT_EQ(state->StateFile, "state.db");
    EXPECT_EQ(state->Bridge.DeliveryRetryLimit, std::chrono::hours(24 * 7));
    EXPECT_EQ(state->CatchupLimit, 0u);
    EXPECT_FALSE(readServiceSettings(
                     fakeEnv({{"STATE_FILE", "state.db"}, {"DELIVERY_RETRY_LIMIT", "604801"}}))
                     .has_value());
}

TEST(ServiceSettings, ListenAddresses) {
    struct Case {
        const char* value;
        bool ok;
        const char* host;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"127.0.0.1:9464", true, "127.0.0.1", 9464},
        {"localhost:1", true, "localhost", 1},
        {"[::1]:65535", true, "::1", 65535},
        {"127.0.0.1", false, "", 0},
        {":9464", false, "", 0},
        {"127.0.0.1:0", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"host name:80", false, "", 0},
        {"[::1]", false, "", 0},
        {"[zz]:80", false, "", 0},
    };
    for (const auto& c : cases) {
        auto address = parseListenAddress(c.value);
        ASSERT_EQ(address.has_value(), c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(address->Host, c.host);
            EXPECT_EQ(address->Port, c.port);
        }
    }
}

TEST(ServiceSettings, ServiceUrls) {
    struct Case {
        const char* value;
        const char* expected; // nullptr: refused
    };
    const Case cases[] = {
        {"https://api.telegram.org", "https://api.telegram.org"},
        {"http://127.0.0.1:8081/", "http://127.0.0.1:8081"},
        {"http://[::1]:8081/bot/api", "http://[::1]:8081/bot/api"},
        {"ftp://host", nullptr},
        {"https://", nullptr},
        {"https://:80", nullptr},
        {"https://host:99999", nullptr},
        {"https://ho st", nullptr},
        {"https://host/a b", nullptr},
        {"https://host/\x01", nullptr},
        {"https://host?x=1", nullptr},
        {"https://host/#frag", nullptr},
        {"https://user:pw@host", nullptr},
    };
    for (const auto& c : cases) {
        auto url = parseServiceUrl(c.value);
        if (c.expected) {
            ASSERT_TRUE(url.has_value()) << c.value << ": " << url.error().Text();
            EXPECT_EQ(*url, c.expected);
        } else {
            EXPECT_FALSE(url.has_value()) << c.value;
        }
    }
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
        {"MESSAGE_CACHE_LIMIT", "0"},
        {"MESSAGE_CACHE_LIMIT", "-5"},
        {"MESSAGE_CACHE_LIMIT", "lots"},
        {"HTTP_STALL_TIMEOUT", "1.5"},
        {"DISCORD_ALLOW_MENTIONS", "maybe"},
        {"TELEGRAM_API_URL", "ftp://x"},
        {"DISCORD_API_URL", "discord.com"},
        {"HTTP_STALL_TIMEOUT", "0"},
        {"HTTP_STALL_TIMEOUT", "86401"},
        {"HTTP_STALL_TIMEOUT", "99999999999999999999999"},
        {"MESSAGE_CACHE_LIMIT", "10000001"},
        {"DELIVERY_RETRY_LIMIT", "-1"},
        {"DELIVERY_RETRY_LIMIT", "86401"},
        {"DISCORD_UPLOAD_LIMIT_MB", "0"},
        {"DISCORD_UPLOAD_LIMIT_MB", "501"},
        {"TELEGRAM_UPLOAD_LIMIT_MB", "2001"},
        {"STOP_TIMEOUT", "0"},
        {"STOP_TIMEOUT", "1h"},
        {"METRICS_ADDR", "9464"},
        {"METRICS_ADDR", "0.0.0.0:http"},
        {"TELEGRAM_ALLOWED_CHATS", "1,,2"},
        {"TELEGRAM_ALLOWED_CHATS", "@mygroup"},
        {"TELEGRAM_ALLOWED_CHATS", "0"},
        {"TELEGRAM_ALLOWED_CHATS", "9223372036854775808"},
        {"TELEGRAM_API_URL", "https://api.telegram.org /"},
        {"CATCHUP_LIMIT", "-1"},
        {"CATCHUP_LIMIT", "100001"},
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
