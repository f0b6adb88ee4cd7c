/*
 * Turns settings text into typed values and checks both the values and the words an operator sees
 * when a text is refused. Most tests hand readServiceSettings a lookup made by fakeEnv from a
 * small map, then look at the resulting struct or at the error text. The others call one parser
 * directly: listen addresses, service URLs, chat IDs, tokens and the name of the temporary folder.
 * Rows of a case table are independent, since each builds its own lookup, and a null or absent
 * expected value stands for a refusal or for no value.
 */
#include "src/app/settings.h"

#include "platform/base/temp_file.h"
#include "platform/base/text.h"
#include "platform/discord/discord_rest.h"
#include "platform/http/http_client.h"
#include "platform/state/state_store.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

namespace velmora {
namespace {

// The map is captured by value, so the returned lookup stays usable after the argument is gone. A
// name that isn't in the map gives an empty string, the same answer as a variable set to nothing,
// so a test can't tell the two apart through this lookup.
Getenv fakeEnv(std::map<std::string, std::string> values) {
    return [values](const char* name) {
        auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    };
}

// With no variable set, each field checked here falls back to its default. The numbers are written
// out rather than taken from the table, so a changed default fails here until this list is changed
// with it.
TEST(ServiceSettings, DefaultsAreTheTables) {
    auto settings = readServiceSettings(fakeEnv({}));
    // The result holds either settings or an error, so this has to stop the test before any field
    // is read. The streamed error text is evaluated only when the assertion fails, which is why
    // calling error() on this line is fine for a good result.
    ASSERT_TRUE(settings.has_value()) << settings.error().Text();
    EXPECT_EQ(settings->Bridge.TelegramApiUrl, "https://api.telegram.org");
    EXPECT_EQ(settings->Bridge.DiscordApiUrl, "https://discord.com/api");
    EXPECT_EQ(settings->Bridge.StallTimeout, std::chrono::seconds(60));
    EXPECT_FALSE(settings->Bridge.AllowMentions);
    EXPECT_FALSE(settings->Bridge.DiscordMentionsAsNames);
    EXPECT_EQ(settings->MessageCacheLimit, 10000u);
    EXPECT_EQ(settings->Bridge.DeliveryRetryLimit, std::chrono::seconds(300));
    // Upload limits are set in units of 1048576 bytes but kept in bytes: the default of 10 becomes
    // 10485760, and the 50 below becomes 52428800.
    EXPECT_EQ(settings->Bridge.DiscordUploadLimitBytes, 10u * 1048576u);
    EXPECT_EQ(settings->Bridge.TelegramUploadLimitBytes, 50u * 1048576u);
    EXPECT_TRUE(settings->Bridge.TelegramAllowedChats.empty());
    EXPECT_EQ(settings->StopTimeout, std::chrono::seconds(20));
    EXPECT_FALSE(settings->MetricsAddr.has_value());
    EXPECT_FALSE(settings->TelegramChat);
    EXPECT_EQ(settings->DiscordChannelID, "");
    EXPECT_EQ(settings->DiscordReactionChannelID, "");
    // The default is two code points, U+270D and the variation selector U+FE0F. The comparison is
    // byte for byte, so a default without the selector would not match.
    EXPECT_EQ(settings->TelegramDuplicateReaction, "\u270D\uFE0F");
    EXPECT_EQ(settings->CatchupLimit, 500u);
    EXPECT_FALSE(settings->Bridge.RelayStickers);
    EXPECT_FALSE(settings->Bridge.DiscordWebhook);
    EXPECT_EQ(settings->Bridge.DiscordWebhookAvatarUrl, "");
}

// The platform's libraries cannot read the settings table, yet keep initial values of their own
// (for their tests and tools): those must be the table's defaults.
TEST(ServiceSettings, ThePlatformsInitialValuesAreTheTablesDefaults) {
    using std::chrono::seconds;
    // A value-initialised struct shows the initial values written in its own definition, with no
    // settings reader involved. A default changed in the table alone therefore fails here.
    EXPECT_EQ(platform::HttpSettings{}.StallTimeout,
              seconds(defaultNumber(setting::HttpStallTimeout)));
    EXPECT_EQ(platform::DiscordRestSettings{}.RetryLimit,
              seconds(defaultNumber(setting::DeliveryRetryLimit)));
    EXPECT_EQ(platform::StateOptions{}.MessageCacheLimit,
              defaultNumber(setting::MessageCacheLimit));
}

// Each number's range comes from the table: its ends are taken, one past them is refused with
// the range in the error.
TEST(ServiceSettings, NumbersTakeTheirRangeFromTheTable) {
    // Counts the rows that were really tested, so that the loop can't pass by finding nothing to
    // test.
    int numbers = 0;
    for (const SettingDefinition* definition : kSettings) {
        if (definition->Kind != SettingKind::Number)
            continue;
        ++numbers;
        const std::string name(definition->Name);
        // Each bound is set with no other variable. A Max that is only valid together with another
        // setting would fail here, so the table has to hold the range that applies on its own.
        for (std::uint64_t value : {definition->Min, definition->Max}) {
            auto settings = readServiceSettings(fakeEnv({{name, std::to_string(value)}}));
            EXPECT_TRUE(settings.has_value()) << name << "=" << value;
        }
        // The sum must not wrap, so this needs every Max to lie below the top of its type.
        std::vector<std::uint64_t> outside = {definition->Max + 1};
        // A Min of 0 has no lower neighbour: subtracting 1 from an unsigned 0 wraps to a huge
        // number, which would test the upper end a second time. DELIVERY_RETRY_LIMIT is such a
        // setting, as it accepts 0.
        if (definition->Min > 0)
            outside.push_back(definition->Min - 1);
        for (std::uint64_t value : outside) {
            auto settings = readServiceSettings(fakeEnv({{name, std::to_string(value)}}));
            ASSERT_FALSE(settings.has_value()) << name << "=" << value;
            // The whole text is compared. For HTTP_STALL_TIMEOUT set to 86401 it starts with:
            // invalid HTTP_STALL_TIMEOUT "86401": expected a whole number from, and ends with what
            // rangeText makes of the same table row.
            EXPECT_EQ(settings.error().Text(), "invalid " + name + " \"" + std::to_string(value) +
                                                   "\": expected a whole number from " +
                                                   rangeText(*definition));
        }
    }
    // Adding a number setting to the table, or removing one, means changing this count.
    EXPECT_EQ(numbers, 7);
}

TEST(ServiceSettings, NewSettingsRead) {
    // Every value here differs from its default, so a variable that was ignored shows up as the
    // default in the checks below.
    auto settings = readServiceSettings(fakeEnv({{"DELIVERY_RETRY_LIMIT", "0"},
                                                 {"DISCORD_UPLOAD_LIMIT_MB", "25"},
                                                 {"TELEGRAM_UPLOAD_LIMIT_MB", "2000"},
                                                 {"STOP_TIMEOUT", "5"},
                                                 {"TELEGRAM_ALLOWED_CHATS", " -1001, +42 ,7"},
                                                 {"METRICS_ADDR", "[::1]:9464"}}));
    ASSERT_TRUE(settings.has_value()) << settings.error().Text();
    // Zero is a value of its own and must not be taken as unset, which would give the default of
    // 300 seconds.
    EXPECT_EQ(settings->Bridge.DeliveryRetryLimit, std::chrono::seconds(0));
    EXPECT_EQ(settings->Bridge.DiscordUploadLimitBytes, 25u * 1048576u);
    EXPECT_EQ(settings->Bridge.TelegramUploadLimitBytes, 2000ull * 1048576u);
    EXPECT_EQ(settings->StopTimeout, std::chrono::seconds(5));
    // The blanks around items and the plus sign go, while the order of the list is kept. The
    // trimming has to happen before the ID is parsed, because TelegramChatID::Parse refuses an ID
    // with a blank on either side.
    EXPECT_EQ(settings->Bridge.TelegramAllowedChats, (std::vector<std::int64_t>{-1001, 42, 7}));
    ASSERT_TRUE(settings->MetricsAddr.has_value());
    // The brackets separate the colons of an IPv6 address from the one before the port. They are
    // not part of the host, so they are gone from the parsed value.
    EXPECT_EQ(settings->MetricsAddr->Host, "::1");
    EXPECT_EQ(settings->MetricsAddr->Port, 9464);
}

// The upper bound of DELIVERY_RETRY_LIMIT depends on STATE_FILE. Without a state file 86401
// seconds is already refused, as InvalidValuesNameTheVariable checks; with one, the bound is
// 604800 seconds, which is 7 times 86400.
TEST(ServiceSettings, StateFileAllowsAWeekOfRepeats) {
    auto memory = readServiceSettings(fakeEnv({}));
    ASSERT_TRUE(memory.has_value());
    EXPECT_EQ(memory->StateFile, "");
    EXPECT_EQ(memory->CatchupLimit, 500u);
    // The same week that is accepted below, refused here only because STATE_FILE is not set.
    EXPECT_FALSE(readServiceSettings(fakeEnv({{"DELIVERY_RETRY_LIMIT", "604800"}})).has_value());

    auto state = readServiceSettings(fakeEnv({{"STATE_FILE", " state.db "},
                                              {"DELIVERY_RETRY_LIMIT", "604800"},
                                              {"CATCHUP_LIMIT", "0"}}));
    ASSERT_TRUE(state.has_value()) << state.error().Text();
    EXPECT_EQ(state->StateFile, "state.db");
    EXPECT_EQ(state->Bridge.DeliveryRetryLimit, std::chrono::hours(24 * 7));
    // An explicit 0 is kept instead of turning into the default of 500.
    EXPECT_EQ(state->CatchupLimit, 0u);
    // One second over the week is refused even with a state file, so the wider range still has an
    // end.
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
    // Accepted rows cover both ends of the port range, 1 and 65535, with 0 and 65536 refused just
    // outside it. A host and a port are both required, a host can't hold a blank, and what stands
    // in brackets has to be an address, so [zz] is refused.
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
        // Stops at the first row whose outcome differs. Going on could read Host and Port from an
        // address that isn't there.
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
    // A usable URL is http or https with a host, an optional port and an optional path. One
    // trailing slash is dropped, while a path such as /bot/api stays. A query, a fragment, a user
    // name, a blank, a control character or a port above 65535 makes the URL refused rather than
    // repaired.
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
        // Refused rows need their own branch: comparing a string with a null pointer is undefined.
        if (c.expected) {
            ASSERT_TRUE(url.has_value()) << c.value << ": " << url.error().Text();
            EXPECT_EQ(*url, c.expected);
        } else {
            EXPECT_FALSE(url.has_value()) << c.value;
        }
    }
}

TEST(ServiceSettings, WebhookAvatarUrl) {
    struct Case {
        const char* value;
        const char* expected; // nullptr: refused
    };
    const Case cases[] = {
        {"", ""},
        {"https://pictures.example/a.png", "https://pictures.example/a.png"},
        {"  https://pictures.example/a.png?size=128#x ",
         "https://pictures.example/a.png?size=128#x"},
        {"http://[::1]:8080/a.png", "http://[::1]:8080/a.png"},
        {"https://pictures.example?v=2", "https://pictures.example?v=2"},
        {"ftp://pictures.example/a.png", nullptr},
        {"https://", nullptr},
        {"https://?a", nullptr},
        {"https://pic tures.example/a.png", nullptr},
        {"https://user@pictures.example/a.png", nullptr},
        // A Telegram file link: Discord would be handed the bot token.
        {"https://api.telegram.org/file/bot123:tg-secret/photos/file_1.jpg", nullptr},
        // Sent in every webhook post: the Discord token would go out with each.
        {"https://pictures.example/a.png?k=ds.secret.token", nullptr},
    };
    for (const auto& c : cases) {
        // Both tokens have to be set for the last rows to mean anything. A query as such is
        // accepted, as ?size=128 shows; the last row is refused for holding the value of
        // DISCORD_TOKEN.
        auto settings = readServiceSettings(fakeEnv({{"TELEGRAM_TOKEN", "123:tg-secret"},
                                                     {"DISCORD_TOKEN", "ds.secret.token"},
                                                     {"DISCORD_WEBHOOK", "true"},
                                                     {"DISCORD_WEBHOOK_AVATAR_URL", c.value}}));
        if (c.expected) {
            ASSERT_TRUE(settings.has_value()) << c.value << ": " << settings.error().Text();
            EXPECT_EQ(settings->Bridge.DiscordWebhookAvatarUrl, c.expected);
            EXPECT_TRUE(settings->Bridge.DiscordWebhook);
        } else {
            ASSERT_FALSE(settings.has_value()) << c.value;
            // The operator still has to learn which variable to correct, although the error can't
            // show its value.
            EXPECT_NE(settings.error().Text().find("DISCORD_WEBHOOK_AVATAR_URL"),
                      std::string::npos);
            // Number and ID errors quote the refused value, but this one would then print a token.
            // Only a part of each token is searched for, so a copy with its beginning cut off is
            // found too.
            EXPECT_EQ(settings.error().Text().find("tg-secret"), std::string::npos);
            EXPECT_EQ(settings.error().Text().find("ds.secret"), std::string::npos);
        }
    }
}

// Blanks around a value are dropped before it is judged, true is read in any case shown here, and
// every trailing slash of a service URL goes: /api// becomes /api.
TEST(ServiceSettings, TrimmedValuesAndTrailingSlash) {
    auto settings = readServiceSettings(fakeEnv({{"TELEGRAM_API_URL", " http://127.0.0.1:1/ "},
                                                 {"DISCORD_API_URL", "http://127.0.0.1:2/api//"},
                                                 {"MESSAGE_CACHE_LIMIT", " 5 "},
                                                 {"HTTP_STALL_TIMEOUT", "3"},
                                                 {"DISCORD_ALLOW_MENTIONS", "TRUE"},
                                                 {"DISCORD_MENTIONS_AS_NAMES", " true "}}));
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->Bridge.TelegramApiUrl, "http://127.0.0.1:1");
    EXPECT_EQ(settings->Bridge.DiscordApiUrl, "http://127.0.0.1:2/api");
    EXPECT_EQ(settings->MessageCacheLimit, 5u);
    EXPECT_EQ(settings->Bridge.StallTimeout, std::chrono::seconds(3));
    EXPECT_TRUE(settings->Bridge.AllowMentions);
    EXPECT_TRUE(settings->Bridge.DiscordMentionsAsNames);
}

TEST(ServiceSettings, InvalidValuesNameTheVariable) {
    struct Case {
        const char* name;
        const char* value;
    };
    // Number rows sit just outside a range or are not whole numbers; the 23-digit timeout must be
    // refused, not wrapped into range. For chats, 9223372036854775808 is one more than a signed
    // 64-bit number holds, and 0 is no chat under any sign. Channel IDs with a slash, a question
    // mark or a percent sign are refused, so an ID can't alter a URL it is put into. The last two
    // reaction rows are only modifiers: a variation selector, and a skin tone with a selector,
    // without an emoji to modify.
    const Case cases[] = {
        {"MESSAGE_CACHE_LIMIT", "0"},
        {"MESSAGE_CACHE_LIMIT", "-5"},
        {"MESSAGE_CACHE_LIMIT", "lots"},
        {"HTTP_STALL_TIMEOUT", "1.5"},
        {"DISCORD_ALLOW_MENTIONS", "maybe"},
        {"DISCORD_MENTIONS_AS_NAMES", "maybe"},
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
        {"TELEGRAM_ALLOWED_CHATS", "+-1"},
        {"TELEGRAM_ALLOWED_CHATS", "-100123,-+5"},
        {"TELEGRAM_ALLOWED_CHATS", "-0"},
        {"TELEGRAM_CHAT_ID", "0"},
        {"TELEGRAM_CHAT_ID", "-0"},
        {"TELEGRAM_CHAT_ID", "+-1"},
        {"TELEGRAM_CHAT_ID", "-100abc"},
        {"TELEGRAM_CHAT_ID", "1e5"},
        {"TELEGRAM_CHAT_ID", "9223372036854775808"},
        {"TELEGRAM_CHAT_ID", "-9223372036854775809"},
        {"TELEGRAM_CHAT_ID", "-100 123"},
        {"DISCORD_CHANNEL_ID", "222222222222222222/../333"},
        {"DISCORD_CHANNEL_ID", "../users/@me"},
        {"DISCORD_CHANNEL_ID", "-222222222222222222"},
        {"DISCORD_CHANNEL_ID", "123456789012345678901"},
        {"DISCORD_REACTION_CHANNEL_ID", "333?x=1"},
        {"DISCORD_REACTION_CHANNEL_ID", "%33%33"},
        {"TELEGRAM_DUPLICATE_REACTION", "custom_emoji:"},
        {"TELEGRAM_DUPLICATE_REACTION", " custom_emoji: "},
        {"TELEGRAM_DUPLICATE_REACTION", "\uFE0F"},
        {"TELEGRAM_DUPLICATE_REACTION", "\U0001F3FB\uFE0E"},
        {"TMPDIR", "/nonexistent/velmora-test"},
        {"CATCHUP_LIMIT", "-1"},
        {"CATCHUP_LIMIT", "100001"},
    };
    for (const auto& c : cases) {
        auto settings = readServiceSettings(fakeEnv({{c.name, c.value}}));
        // A failure here returns from the test, so the rows after the first wrong one are not
        // tried in that run.
        ASSERT_FALSE(settings.has_value()) << c.name << "=" << c.value;
        // Only the variable's name is looked for, which leaves the wording free; the exact texts
        // of some errors are held by DestinationErrorsSayWhatIsExpected.
        EXPECT_NE(settings.error().Text().find(c.name), std::string::npos)
            << settings.error().Text();
    }
}

TEST(ServiceSettings, DestinationsAndTriggerAccepted) {
    struct Case {
        const char* name;
        const char* value;
        // A pointer to a member lets each row name the string field it should end up in, so a
        // single loop can check several settings.
        std::string ServiceSettings::*field;
        const char* expected;
    };
    // Tabs and line feeds around an ID are trimmed like blanks. A reaction of blanks only counts
    // as not set and gives the default, while a thumbs-up without a variation selector is kept as
    // given, with none added.
    const Case cases[] = {
        {"DISCORD_CHANNEL_ID", "222222222222222222", &ServiceSettings::DiscordChannelID,
         "222222222222222222"},
        {"DISCORD_REACTION_CHANNEL_ID", "\t333\n", &ServiceSettings::DiscordReactionChannelID,
         "333"},
        {"TELEGRAM_DUPLICATE_REACTION", "custom_emoji:5368324170671202286",
         &ServiceSettings::TelegramDuplicateReaction, "custom_emoji:5368324170671202286"},
        {"TELEGRAM_DUPLICATE_REACTION", "  ", &ServiceSettings::TelegramDuplicateReaction,
         "\u270D\uFE0F"},
        {"TELEGRAM_DUPLICATE_REACTION", "\U0001F44D", &ServiceSettings::TelegramDuplicateReaction,
         "\U0001F44D"},
    };
    for (const auto& c : cases) {
        auto settings = readServiceSettings(fakeEnv({{c.name, c.value}}));
        ASSERT_TRUE(settings.has_value())
            << c.name << "=" << c.value << ": " << settings.error().Text();
        EXPECT_EQ((*settings).*c.field, c.expected) << c.name << "=" << c.value;
    }
}

// The texts an operator sees for the identifiers: what is wrong and what to put there.
TEST(ServiceSettings, DestinationErrorsSayWhatIsExpected) {
    struct Case {
        const char* name;
        const char* value;
        const char* error;
    };
    // Each error quotes the value as it was set and then says what is expected. A single bad item
    // in TELEGRAM_ALLOWED_CHATS gives the message for the whole list.
    const Case cases[] = {
        {"TELEGRAM_CHAT_ID", "0",
         "invalid TELEGRAM_CHAT_ID \"0\": not a chat ID; expected a whole number other than 0, "
         "such as -1001234567890"},
        {"DISCORD_CHANNEL_ID", "222222222222222222/../333",
         "invalid DISCORD_CHANNEL_ID \"222222222222222222/../333\": not a Discord channel ID; "
         "expected its digits (right-click the channel, Copy Channel ID)"},
        {"TELEGRAM_DUPLICATE_REACTION", "custom_emoji:",
         "invalid TELEGRAM_DUPLICATE_REACTION \"custom_emoji:\": expected custom_emoji: followed "
         "by the id of the custom emoji"},
        {"TELEGRAM_ALLOWED_CHATS", "+-1",
         "invalid TELEGRAM_ALLOWED_CHATS \"+-1\": expected comma-separated Telegram chat IDs such "
         "as -1001234567890"},
    };
    for (const auto& c : cases) {
        auto settings = readServiceSettings(fakeEnv({{c.name, c.value}}));
        ASSERT_FALSE(settings.has_value()) << c.name << "=" << c.value;
        // The full text is compared, so rewording one of these errors means changing its row as
        // well.
        EXPECT_EQ(settings.error().Text(), c.error);
    }
}

// TELEGRAM_CHAT_ID is parsed once, here: trimmed, and none when blank.
TEST(ServiceSettings, TheChatIsParsedOnce) {
    struct Case {
        const char* value;
        std::optional<std::int64_t> expected;
    };
    // The lowest 64-bit number is a valid ID. Its magnitude is one more than the highest positive
    // number, so parsing the digits first as a signed positive number and then negating them would
    // lose it.
    const Case cases[] = {
        {" -1001234567890 ", -1001234567890},
        {"+42", 42},
        {"-9223372036854775808", INT64_MIN},
        {" ", std::nullopt},
    };
    for (const Case& c : cases) {
        auto settings = readServiceSettings(fakeEnv({{"TELEGRAM_CHAT_ID", c.value}}));
        // A blank value is not an error: it reads successfully and leaves the chat absent, unlike
        // 0, which is refused.
        ASSERT_TRUE(settings.has_value()) << c.value << ": " << settings.error().Text();
        const auto& chat = settings->TelegramChat;
        // The chat's number is wrapped in an optional so that an absent chat compares as equal to
        // nullopt and is never dereferenced.
        EXPECT_EQ(chat ? std::optional(chat->Value()) : std::nullopt, c.expected) << c.value;
    }
}

TEST(ServiceSettings, ChatIDs) {
    struct Case {
        const char* value;
        std::optional<std::int64_t> expected;
    };
    // Parse takes the whole text or nothing: an optional single sign, then digits only. Leading
    // zeros are allowed, so 007 is 7, but 000 and +0 are refused because their value is 0. Nothing
    // is trimmed here, so callers that accept blanks have to remove them first. Both 64-bit limits
    // pass, and one step beyond either is refused.
    const Case cases[] = {
        {"-1001234567890", -1001234567890},
        {"+7", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"0", std::nullopt},
        {"+0", std::nullopt},
        {"000", std::nullopt},
        {"+-1", std::nullopt},
        {"--1", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {"1 ", std::nullopt},
        {"0x10", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"007", 7},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"+", std::nullopt},
        {"12a", std::nullopt},
        {" 12", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& c : cases) {
        auto chat = TelegramChatID::Parse(c.value);
        EXPECT_EQ(chat ? std::optional(chat->Value()) : std::nullopt, c.expected) << c.value;
    }
}

TEST(ServiceSettings, TokensThatCannotBeUsed) {
    struct Case {
        const char* token;
        const char* error; // nullptr: usable
    };
    // The limit is 16 characters, with surrounding blanks counted: the second row has 14 without
    // its two blanks and passes at exactly 16, while 123456:ABC-defg has 15. The more telling
    // reason wins over the length: three blanks are called white space, and 123456:ABC with a line
    // feed, 11 characters, is reported for the line feed. White space includes the Unicode blanks
    // U+00A0 and U+3000. The literal with \x7f is split because a hex escape would otherwise
    // swallow the digits after it.
    const Case cases[] = {
        {"123456:ABC-def_ghi", nullptr},
        {" 123456:ABC-def ", nullptr}, // taken exactly as set: the service judges it
        {"0123456789abcdef", nullptr},
        // Redacting a token this short would garble every line; no service issues one.
        {"x", "TELEGRAM_TOKEN is too short to be a bot token (fewer than 16 characters)"},
        {"123456:ABC-defg",
         "TELEGRAM_TOKEN is too short to be a bot token (fewer than 16 characters)"},
        {"   ", "TELEGRAM_TOKEN is white space only"},
        {"\t\n", "TELEGRAM_TOKEN is white space only"},
        {"\u00A0\u3000", "TELEGRAM_TOKEN is white space only"},
        {"123456:ABC\n", "TELEGRAM_TOKEN holds a line break or another control character"},
        {"123456:ABC\r\nX-Evil: 1",
         "TELEGRAM_TOKEN holds a line break or another control character"},
        {"123\x7f"
         "456",
         "TELEGRAM_TOKEN holds a line break or another control character"},
    };
    for (const auto& c : cases) {
        // The returned error converts to false when the token is usable, which is what the second
        // branch relies on.
        Error error = checkToken(setting::TelegramToken, c.token);
        if (c.error)
            EXPECT_EQ(error.Text(), c.error) << text::Quote(c.token);
        else
            EXPECT_FALSE(error) << text::Quote(c.token) << ": " << error.Text();
    }
}

TEST(ServiceSettings, TheTemporaryFolderIsNamedForTheBot) {
    struct Case {
        const char* token;
        const char* instance;
    };
    // The name is what stands before the first colon, provided it is digits only: 7:x:y gives 7.
    // Anything else, including digits with no colon at all, gives the fixed name bot.
    const Case cases[] = {
        {"123456:ABC-def_ghi-jkl", "123456"},
        {"7:x:y", "7"},
        // Nothing a path could take from a token that does not start with the bot's ID.
        {"../../etc:ABC-def_ghi", "bot"},
        {":ABC-def_ghi-jklmno", "bot"},
        {"1234567890123456", "bot"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tempInstance(c.token), c.instance) << c.token;
}

TEST(ServiceSettings, TempDirectoryMustTakeAFile) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "velmora_settings_tmpdir";
    // A failed ASSERT returns before the removal at the end, so an earlier run may have left this
    // folder behind. Old entries would upset the final count.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // This regular file serves two checks: used as TMPDIR it can't take a file inside it, and it
    // is the one entry the final count expects.
    const std::string file = (dir / "a_file").string();
    // The stream is a temporary, so it is closed and the file is complete by the end of this
    // statement, before any case runs.
    std::ofstream(file) << "x";

    struct Case {
        std::string tmpdir;
        const char* reason; // nullptr: accepted
    };
    // The reasons are the system's own texts for a missing path and for a path that isn't a
    // folder. Extra slashes at the end are accepted.
    const Case cases[] = {
        {dir.string(), nullptr},
        {dir.string() + "//", nullptr},
        {(dir / "missing").string(), "No such file or directory"},
        {file, "Not a directory"},
    };
    for (const auto& c : cases) {
        auto settings = readServiceSettings(fakeEnv({{"TMPDIR", c.tmpdir}}));
        if (!c.reason) {
            EXPECT_TRUE(settings.has_value()) << c.tmpdir << ": " << settings.error().Text();
            continue;
        }
        ASSERT_FALSE(settings.has_value()) << c.tmpdir;
        // The expected path goes through platform::TempDirectory as well, so the text matches the
        // folder as that function gives it, not necessarily as TMPDIR spelled it.
        EXPECT_EQ(settings.error().Text(), "TMPDIR: cannot create a temporary file in " +
                                               text::Quote(platform::TempDirectory(c.tmpdir)) +
                                               ": " + c.reason);
    }
    // The probe leaves nothing behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace velmora
