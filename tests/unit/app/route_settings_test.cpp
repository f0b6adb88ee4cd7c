#include "src/app/route_settings.h"
#include "src/app/settings.h"

#include "tests/unit/support/case_name.h"
#include "tests/unit/support/unit_temp_folder.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace velmora {
namespace {

// Defaults unlike a route's own options, so each option shows whether it was taken.
const RouteDefaults kDefaults{
    .ReactionChannelID = "555",
    .Trigger = "\U0001F44D",
    .Webhook = false,
    .Edits = true,
    .Replies = false,
    .Formatting = true,
};

const char* directionSign(RouteDirection direction) {
    switch (direction) {
    case RouteDirection::Both:
        return "<>";
    case RouteDirection::ToDiscord:
        return ">";
    case RouteDirection::ToTelegram:
        return "<";
    }
    return "?";
}

// One line per route with every option resolved, so a table's expectation reads as a route.
std::vector<std::string> described(const std::vector<Route>& routes) {
    std::vector<std::string> lines;
    for (const Route& route : routes) {
        lines.push_back(fmt::format(
            "{}{}{} reactions={} trigger={} webhook={} edits={} replies={} formatting={}",
            route.Chat ? route.Chat->Text() : "*", directionSign(route.Direction), route.ChannelID,
            route.ReactionChannelID, route.Trigger, route.Webhook, route.Edits, route.Replies,
            route.Formatting));
    }
    return lines;
}

// A route with the defaults above.
std::string plain(std::string_view pair) {
    return fmt::format("{} reactions=555 trigger=\U0001F44D webhook=false edits=true replies=false "
                       "formatting=true",
                       pair);
}

struct ParsedCase {
    std::string Name;
    std::string Text;
    std::vector<std::string> Routes;
};

const ParsedCase kParsed[] = {
    {"two routes separated by a semicolon",
     "-1001111111111<>222222222222222222; -1002222222222>333333333333333333",
     {plain("-1001111111111<>222222222222222222"), plain("-1002222222222>333333333333333333")}},
    {"each direction", "1<>2;3>4;5<6", {plain("1<>2"), plain("3>4"), plain("5<6")}},
    {"line breaks, carriage returns and empty entries between routes",
     "\n -1<>2 \r\n\n;;-3<4;\n",
     {plain("-1<>2"), plain("-3<4")}},
    {"white space around the chat, the sign and the channel",
     " \t-1 \t<> \t2\t ",
     {plain("-1<>2")}},
    {"a plus sign on the chat", "+7>8", {plain("7>8")}},
    {"one chat to several channels one way",
     "-1>2; -1>3\n-1>4",
     {plain("-1>2"), plain("-1>3"), plain("-1>4")}},
    {"several chats into one channel", "-1>2; -3>2", {plain("-1>2"), plain("-3>2")}},
    {"every option set",
     "-1<>2 reactions=9 trigger=\U0001F525 webhook=on edits=off replies=on formatting=off",
     {"-1<>2 reactions=9 trigger=\U0001F525 webhook=true edits=false replies=true "
      "formatting=false"}},
    {"flags in any of the words a flag setting takes",
     "-1<>2 webhook=TRUE edits=no replies=1",
     {"-1<>2 reactions=555 trigger=\U0001F44D webhook=true edits=false replies=true "
      "formatting=true"}},
    {"a custom emoji trigger and options apart by tabs",
     "-1>2\ttrigger=custom_emoji:123\t  edits=off",
     {"-1>2 reactions=555 trigger=custom_emoji:123 webhook=false edits=false replies=false "
      "formatting=true"}},
    {"options of one route only",
     "-1<>2 reactions=9; -3<>4",
     {"-1<>2 reactions=9 trigger=\U0001F44D webhook=false edits=true replies=false "
      "formatting=true",
      plain("-3<>4")}},
};

class RoutesParsed : public ::testing::TestWithParam<ParsedCase> {};

TEST_P(RoutesParsed, IntoTheirRoutesWithTheDefaultsForUnsetOptions) {
    auto routes = parseRoutes(GetParam().Text, kDefaults);
    ASSERT_TRUE(routes.has_value()) << routes.error().Text();
    EXPECT_EQ(described(*routes), GetParam().Routes);
}

INSTANTIATE_TEST_SUITE_P(Table, RoutesParsed, ::testing::ValuesIn(kParsed),
                         [](const ::testing::TestParamInfo<ParsedCase>& testInfo) {
                             return testsupport::CaseName(testInfo.param.Name);
                         });

struct RefusedCase {
    std::string Name;
    std::string Text;
    std::string Error;
};

const std::string kChatExpected =
    " is not a Telegram chat ID; expected a whole number other than 0, such as -1001234567890";
const std::string kChannelExpected =
    " is not a Discord channel ID; expected its digits (right-click the channel, Copy Channel ID)";
const std::string kForms = "CHAT<>CHANNEL, CHAT>CHANNEL or CHAT<CHANNEL";
const std::string kOptions = "reactions, trigger, webhook, edits, replies or formatting";
const std::string kDirections =
    "expected <> (both ways), > (Telegram to Discord) or < (Discord to Telegram)";

const RefusedCase kRefused[] = {
    {"a chat that is not a number", "abc<>2",
     "ROUTES route 1 \"abc<>2\": the chat \"abc\"" + kChatExpected},
    {"chat 0", "0>2", "ROUTES route 1 \"0>2\": the chat \"0\"" + kChatExpected},
    {"a chat past 64 bits", "9223372036854775808<2",
     "ROUTES route 1 \"9223372036854775808<2\": the chat \"9223372036854775808\"" + kChatExpected},
    {"a chat with a space inside", "-100 1<>2",
     "ROUTES route 1 \"-100 1<>2\": the chat \"-100 1\"" + kChatExpected},
    {"the later route numbered", "-1<>2; x>3",
     "ROUTES route 2 \"x>3\": the chat \"x\"" + kChatExpected},
    {"a channel with a letter", "-1<>12a",
     "ROUTES route 1 \"-1<>12a\": the channel \"12a\"" + kChannelExpected},
    {"a negative channel", "-1>-2",
     "ROUTES route 1 \"-1>-2\": the channel \"-2\"" + kChannelExpected},
    {"no direction", "-1 2", "ROUTES route 1 \"-1 2\": no direction; expected " + kForms},
    {"a doubled sign", "-1>>2",
     "ROUTES route 1 \"-1>>2\": unknown direction \">>\"; " + kDirections},
    {"signs the wrong way round", "-1><2",
     "ROUTES route 1 \"-1><2\": unknown direction \"><\"; " + kDirections},
    {"an arrow", "-1=>2", "ROUTES route 1 \"-1=>2\": the chat \"-1=\"" + kChatExpected},
    {"no chat", "<>2", "ROUTES route 1 \"<>2\": no chat before <>; expected " + kForms},
    {"no channel", "-1<", "ROUTES route 1 \"-1<\": no channel after <; expected " + kForms},
    {"an unknown option", "-1<>2 colour=red",
     "ROUTES route 1 \"-1<>2 colour=red\": unknown option \"colour\"; expected " + kOptions},
    {"an option in capitals", "-1<>2 Edits=on",
     "ROUTES route 1 \"-1<>2 Edits=on\": unknown option \"Edits\"; expected " + kOptions},
    {"an option without a value", "-1<>2 edits",
     "ROUTES route 1 \"-1<>2 edits\": \"edits\" is not an option; expected key=value with a key "
     "of " +
         kOptions},
    {"a value without a key", "-1<>2 =on",
     "ROUTES route 1 \"-1<>2 =on\": \"=on\" is not an option; expected key=value with a key of " +
         kOptions},
    {"spaces around the equals sign", "-1<>2 edits = on",
     "ROUTES route 1 \"-1<>2 edits = on\": \"edits\" is not an option; expected key=value with a "
     "key of " +
         kOptions},
    {"an option given twice", "-1<>2 edits=on edits=off",
     "ROUTES route 1 \"-1<>2 edits=on edits=off\": the option edits is given twice"},
    {"a flag that is neither on nor off", "-1<>2 webhook=maybe",
     "ROUTES route 1 \"-1<>2 webhook=maybe\": webhook \"maybe\": expected on or off"},
    {"an empty flag",
     "-1<>2 replies=", "ROUTES route 1 \"-1<>2 replies=\": replies \"\": expected on or off"},
    {"a reaction channel that is not digits", "-1>2 reactions=#re-posts",
     "ROUTES route 1 \"-1>2 reactions=#re-posts\": reactions \"#re-posts\": not a Discord channel "
     "ID; expected its digits"},
    {"an empty reaction channel", "-1>2 reactions=",
     "ROUTES route 1 \"-1>2 reactions=\": reactions \"\": not a Discord channel ID; expected its "
     "digits"},
    {"a custom emoji trigger without its id", "-1>2 trigger=custom_emoji:",
     "ROUTES route 1 \"-1>2 trigger=custom_emoji:\": trigger \"custom_emoji:\": expected "
     "custom_emoji: followed by the id of the custom emoji"},
    {"a trigger no reaction can match", "-1>2 trigger=\U0001F3FB",
     "ROUTES route 1 \"-1>2 trigger=\U0001F3FB\": trigger \"\U0001F3FB\": expected an emoji; "
     "nothing is left once variation selectors and skin tones are ignored, so no reaction can "
     "match it"},
    {"a pair given twice", "-1<>2; 3>4; -1>2 edits=off",
     "ROUTES route 3 \"-1>2 edits=off\": the chat -1 and the channel 2 are joined already by "
     "route 1; one route joins them, both ways if need be"},
    {"a pair given once each way", "-1>2\n-1<2",
     "ROUTES route 2 \"-1<2\": the chat -1 and the channel 2 are joined already by route 1; one "
     "route joins them, both ways if need be"},
    {"a pair given twice with the chat written apart", "+1>2; 1<>2",
     "ROUTES route 2 \"1<>2\": the chat 1 and the channel 2 are joined already by route 1; one "
     "route joins them, both ways if need be"},
    {"separators alone", " ; \n ;", "ROUTES holds no route; expected " + kForms},
};

class RoutesRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RoutesRefused, NamingTheRouteAndWhatIsWrong) {
    auto routes = parseRoutes(GetParam().Text, kDefaults);
    ASSERT_FALSE(routes.has_value()) << GetParam().Text;
    EXPECT_EQ(routes.error().Text(), GetParam().Error);
}

INSTANTIATE_TEST_SUITE_P(Table, RoutesRefused, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedCase>& testInfo) {
                             return testsupport::CaseName(testInfo.param.Name);
                         });

const ParsedCase kFiles[] = {
    {"a route both ways by default",
     "[[route]]\ntelegram_chat = -1001111111111\ndiscord_channel = \"222222222222222222\"\n",
     {plain("-1001111111111<>222222222222222222")}},
    {"each direction, with comments and blank lines",
     "# the routes\n\n[[route]]\ntelegram_chat = 1\ndiscord_channel = \"2\"\ndirection = "
     "\"both\"\n\n[[route]] # announcements\ntelegram_chat = 3\ndiscord_channel = \"4\"\n"
     "direction = \"to_discord\"\n\n[[route]]\ntelegram_chat = 5\ndiscord_channel = \"6\"\n"
     "direction = \"to_telegram\"\n",
     {plain("1<>2"), plain("3>4"), plain("5<6")}},
    {"options as booleans and as words",
     "[[route]]\ntelegram_chat = -1\ndiscord_channel = \"2\"\nreactions = \"9\"\n"
     "trigger = \"\U0001F525\"\nwebhook = true\nedits = false\nreplies = \"on\"\n"
     "formatting = \"off\"\n",
     {"-1<>2 reactions=9 trigger=\U0001F525 webhook=true edits=false replies=true "
      "formatting=false"}},
    {"inline tables of the array",
     "route = [ { telegram_chat = 1, discord_channel = \"2\" },\n"
     "          { telegram_chat = 3, discord_channel = \"4\", direction = \"to_telegram\" } ]\n",
     {plain("1<>2"), plain("3<4")}},
};

class RoutesFileParsed : public ::testing::TestWithParam<ParsedCase> {};

TEST_P(RoutesFileParsed, IntoTheirRoutesWithTheDefaultsForUnsetOptions) {
    auto routes = parseRoutesToml(GetParam().Text, kDefaults, "ROUTES_FILE routes.toml");
    ASSERT_TRUE(routes.has_value()) << routes.error().Text();
    EXPECT_EQ(described(*routes), GetParam().Routes);
}

INSTANTIATE_TEST_SUITE_P(Table, RoutesFileParsed, ::testing::ValuesIn(kFiles),
                         [](const ::testing::TestParamInfo<ParsedCase>& testInfo) {
                             return testsupport::CaseName(testInfo.param.Name);
                         });

struct FileRefusedCase {
    std::string Name;
    std::string Text;
    std::string Error; // the whole error, or its start when Prefix
    bool Prefix = false;
};

const std::string kRoute = "[[route]]\ntelegram_chat = 1\ndiscord_channel = \"2\"\n";
const std::string kFile = "ROUTES_FILE routes.toml: ";

const FileRefusedCase kFilesRefused[] = {
    {"a file that does not parse, by its line", kRoute + "\n[[route]\ntelegram_chat = 3\n",
     kFile + "line 5: ", true},
    {"a value that does not parse", kRoute + "[[route]]\ntelegram_chat = -\n",
     kFile + "line 5: ", true},
    {"a key given twice in a table", kRoute + "telegram_chat = 3\n", kFile + "line 4: ", true},
    {"an empty file", "", kFile + "holds no [[route]] table"},
    {"a key outside the tables", "telegram_chat = 1\n" + kRoute,
     kFile + "line 1: unknown key \"telegram_chat\"; expected [[route]] tables"},
    {"one table instead of an array", "[route]\ntelegram_chat = 1\ndiscord_channel = \"2\"\n",
     kFile + "line 1: route is not an array of tables; write each as [[route]]"},
    {"a misspelt array", "[[routes]]\ntelegram_chat = 1\ndiscord_channel = \"2\"\n",
     kFile + "line 1: unknown key \"routes\"; expected [[route]] tables"},
    {"no channel", kRoute + "\n[[route]]\ntelegram_chat = 3\n",
     kFile + "route 2 (line 5): no discord_channel"},
    {"no chat", "[[route]]\ndiscord_channel = \"2\"\n",
     kFile + "route 1 (line 1): no telegram_chat"},
    {"chat 0", "[[route]]\ntelegram_chat = 0\ndiscord_channel = \"2\"\n",
     kFile + "route 1 (line 2): the chat 0" + kChatExpected},
    {"a chat in quotes", "[[route]]\ntelegram_chat = \"-100\"\ndiscord_channel = \"2\"\n",
     kFile + "route 1 (line 2): telegram_chat: expected the chat ID as a number, without quotes, "
             "such as -1001234567890"},
    {"a chat as a float", "[[route]]\ntelegram_chat = 1.5\ndiscord_channel = \"2\"\n",
     kFile + "route 1 (line 2): telegram_chat: expected a whole number other than 0, such as "
             "-1001234567890"},
    {"a channel as a number", "[[route]]\ntelegram_chat = 1\ndiscord_channel = 2\n",
     kFile + "route 1 (line 3): discord_channel: expected the channel ID as a string of digits, in "
             "quotes, such as \"222222222222222222\""},
    {"a channel that is not digits",
     "[[route]]\ntelegram_chat = 1\ndiscord_channel = \"#general\"\n",
     kFile + "route 1 (line 3): the channel \"#general\"" + kChannelExpected},
    {"an unknown direction", kRoute + "direction = \"to_slack\"\n",
     kFile + "route 1 (line 4): unknown direction \"to_slack\"; expected \"both\", \"to_discord\" "
             "or \"to_telegram\""},
    {"a direction that is not a string", kRoute + "direction = 1\n",
     kFile + "route 1 (line 4): unknown direction; expected \"both\", \"to_discord\" or "
             "\"to_telegram\""},
    {"an unknown key", kRoute + "channel = \"3\"\n",
     kFile +
         "route 1 (line 4): unknown key \"channel\"; expected telegram_chat, discord_channel, "
         "direction, " +
         kOptions},
    {"a flag as a number", kRoute + "webhook = 1\n",
     kFile + "route 1 (line 4): webhook: expected true or false"},
    {"a flag word that is neither on nor off", kRoute + "edits = \"maybe\"\n",
     kFile + "route 1 (line 4): edits \"maybe\": expected on or off"},
    {"a reaction channel as a number", kRoute + "reactions = 9\n",
     kFile + "route 1 (line 4): reactions: expected a string, in quotes"},
    {"a trigger no reaction can match", kRoute + "trigger = \"\U0001F3FB\"\n",
     kFile + "route 1 (line 4): trigger \"\U0001F3FB\": expected an emoji; nothing is left once "
             "variation selectors and skin tones are ignored, so no reaction can match it"},
    {"a pair given twice",
     kRoute + "\n[[route]]\ntelegram_chat = 3\ndiscord_channel = \"4\"\n\n" + kRoute,
     kFile + "route 3 (line 9): the chat 1 and the channel 2 are joined already by route 1; one "
             "route joins them, both ways if need be"},
};

class RoutesFileRefused : public ::testing::TestWithParam<FileRefusedCase> {};

TEST_P(RoutesFileRefused, NamingTheRouteOrTheLine) {
    auto routes = parseRoutesToml(GetParam().Text, kDefaults, "ROUTES_FILE routes.toml");
    ASSERT_FALSE(routes.has_value()) << GetParam().Text;
    if (GetParam().Prefix) {
        EXPECT_TRUE(routes.error().Text().starts_with(GetParam().Error)) << routes.error().Text();
        EXPECT_GT(routes.error().Text().size(), GetParam().Error.size()) << "says what is wrong";
    } else {
        EXPECT_EQ(routes.error().Text(), GetParam().Error);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RoutesFileRefused, ::testing::ValuesIn(kFilesRefused),
                         [](const ::testing::TestParamInfo<FileRefusedCase>& testInfo) {
                             return testsupport::CaseName(testInfo.param.Name);
                         });

TEST(RoutesFile, AFileThatCannotBeReadIsNamedWithTheReason) {
    const std::string folder = testsupport::UnitTempFolder().Path();
    auto missing = readRoutesFile(folder + "/no-such-routes.toml", kDefaults);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text(), "ROUTES_FILE " + folder +
                                          "/no-such-routes.toml: cannot read it (No such file or "
                                          "directory)");
    auto directory = readRoutesFile(folder, kDefaults);
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().Text(),
              "ROUTES_FILE " + folder + ": cannot read it (Is a directory)");
}

// The settings around the routes: which table a start gets, and the settings routes replace.
Getenv fakeEnv(std::map<std::string, std::string> values) {
    return [values](const char* name) {
        auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    };
}

TEST(RouteSettings, WithoutRoutesTheTableIsTheOnePair) {
    auto settings = readServiceSettings(fakeEnv({{"TELEGRAM_CHAT_ID", "-100"},
                                                 {"DISCORD_CHANNEL_ID", "222"},
                                                 {"TELEGRAM_ALLOWED_CHATS", "-100,-300"},
                                                 {"DISCORD_REACTION_CHANNEL_ID", "333"},
                                                 {"RELAY_EDITS", "true"}}));
    ASSERT_TRUE(settings.has_value()) << settings.error().Text();
    const RouteTable& table = *settings->Routes;
    EXPECT_EQ(described(table.Routes()),
              (std::vector<std::string>{
                  "*>222 reactions=333 trigger=\u270D\uFE0F webhook=false edits=true "
                  "replies=false formatting=false",
                  "-100<222 reactions=333 trigger=\u270D\uFE0F webhook=false edits=true "
                  "replies=false formatting=false"}));
    // Each chat the filter lets in goes to the channel once; others nowhere.
    EXPECT_EQ(table.ToDiscordFrom(-100).size(), 1u);
    EXPECT_EQ(table.ToDiscordFrom(-300).size(), 1u);
    EXPECT_TRUE(table.ToDiscordFrom(-400).empty());
    ASSERT_EQ(table.ToTelegramFrom("222").size(), 1u);
    EXPECT_EQ(table.ToTelegramFrom("222").front()->Chat->Value(), -100);
    EXPECT_FALSE(table.SeveralChatsInto("222"));
    EXPECT_EQ(settings->RoutesFile, "");

    auto nothing = readServiceSettings(fakeEnv({}));
    ASSERT_TRUE(nothing.has_value()) << nothing.error().Text();
    EXPECT_EQ(described(nothing->Routes->Routes()),
              (std::vector<std::string>{"*> reactions= trigger=\u270D\uFE0F webhook=false "
                                        "edits=false replies=false formatting=false"}));
}

TEST(RouteSettings, RoutesTakeTheGlobalSettingsForTheirUnsetOptions) {
    auto settings = readServiceSettings(fakeEnv({{"ROUTES", " 1<>2 edits=off; 3>4 reactions=9 "},
                                                 {"DISCORD_REACTION_CHANNEL_ID", "333"},
                                                 {"TELEGRAM_DUPLICATE_REACTION", "\U0001F525"},
                                                 {"DISCORD_WEBHOOK", "true"},
                                                 {"RELAY_EDITS", "true"},
                                                 {"RELAY_REPLIES", "true"},
                                                 {"RELAY_FORMATTING", "true"}}));
    ASSERT_TRUE(settings.has_value()) << settings.error().Text();
    EXPECT_EQ(described(settings->Routes->Routes()),
              (std::vector<std::string>{"1<>2 reactions=333 trigger=\U0001F525 webhook=true "
                                        "edits=false replies=true formatting=true",
                                        "3>4 reactions=9 trigger=\U0001F525 webhook=true "
                                        "edits=true replies=true formatting=true"}));
    EXPECT_TRUE(settings->Routes->ToDiscordFrom(5).empty()) << "an unrouted chat goes nowhere";
}

TEST(RouteSettings, TheRoutesFileIsReadAndKeptForAReload) {
    const std::string path = testsupport::UnitTempFolder().Path() + "/routes-settings.toml";
    std::ofstream(path) << kRoute;
    auto settings = readServiceSettings(fakeEnv({{"ROUTES_FILE", " " + path + " "}}));
    std::filesystem::remove(path);
    ASSERT_TRUE(settings.has_value()) << settings.error().Text();
    EXPECT_EQ(described(settings->Routes->Routes()),
              (std::vector<std::string>{"1<>2 reactions= trigger=\u270D\uFE0F webhook=false "
                                        "edits=false replies=false formatting=false"}));
    EXPECT_EQ(settings->RoutesFile, path);
}

TEST(RouteSettings, ConflictingSettingsAreNamed) {
    const struct {
        std::map<std::string, std::string> Env;
        std::string Error;
    } cases[] = {
        {{{"ROUTES", "1<>2"}, {"ROUTES_FILE", "routes.toml"}},
         "ROUTES and ROUTES_FILE are both set; set one of them"},
        {{{"ROUTES", "1<>2"}, {"TELEGRAM_CHAT_ID", "1"}},
         "ROUTES and TELEGRAM_CHAT_ID are both set: with routes, each route names its chat and "
         "its channel; unset TELEGRAM_CHAT_ID"},
        {{{"ROUTES", "1<>2"}, {"DISCORD_CHANNEL_ID", "2"}},
         "ROUTES and DISCORD_CHANNEL_ID are both set: with routes, each route names its chat and "
         "its channel; unset DISCORD_CHANNEL_ID"},
        {{{"ROUTES_FILE", "routes.toml"}, {"TELEGRAM_ALLOWED_CHATS", "1"}},
         "ROUTES_FILE and TELEGRAM_ALLOWED_CHATS are both set: with routes, each route names its "
         "chat and its channel, and only the routes' chats are relayed; unset "
         "TELEGRAM_ALLOWED_CHATS"},
        {{{"ROUTES", "1<>2 edits=maybe"}},
         "ROUTES route 1 \"1<>2 edits=maybe\": edits \"maybe\": expected on or off"},
    };
    for (const auto& one : cases) {
        auto settings = readServiceSettings(fakeEnv(one.Env));
        ASSERT_FALSE(settings.has_value()) << one.Error;
        EXPECT_EQ(settings.error().Text(), one.Error);
    }
    // Blank values are unset ones, as for every setting.
    auto blank = readServiceSettings(
        fakeEnv({{"ROUTES", "1<>2"}, {"ROUTES_FILE", "  "}, {"TELEGRAM_CHAT_ID", " "}}));
    EXPECT_TRUE(blank.has_value()) << blank.error().Text();
}

} // namespace
} // namespace velmora
