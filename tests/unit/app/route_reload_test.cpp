#include "src/app/route_reload.h"

#include "tests/unit/support/case_name.h"
#include "tests/unit/support/unit_temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace velmora {
namespace {

const RouteDefaults kDefaults{.ReactionChannelID = "", .Trigger = "\U0001F44D"};

std::shared_ptr<const RouteTable> table(const std::string& routes) {
    auto parsed = parseRoutes(routes, kDefaults);
    if (!parsed)
        throw std::runtime_error(parsed.error().Text());
    return std::make_shared<const RouteTable>(std::move(*parsed));
}

struct ChangeCase {
    std::string Name;
    std::string Before;
    std::string After;
    std::string Changes;
};

const ChangeCase kChanges[] = {
    {"nothing", "1<>2; 3>4", "3>4 ; 1<>2 edits=off", ""},
    {"a route added", "1<>2", "1<>2; 3>4; 5<6", "added 3>4, 5<6"},
    {"a route removed", "1<>2; 3>4", "3>4", "removed 1<>2"},
    {"a direction changed", "1<>2", "1>2", "changed 1>2 (was 1<>2)"},
    {"options changed", "1<>2 reactions=7",
     "1<>2 reactions=8 trigger=\U0001F525 edits=on webhook=off",
     "changed 1<>2 (reactions 7 to 8, trigger \"\U0001F44D\" to \"\U0001F525\", edits off to "
     "on)"},
    {"a reaction channel dropped", "1<>2 reactions=7", "1<>2",
     "changed 1<>2 (reactions 7 to none)"},
    {"the same chat to another channel", "1>2", "1>3", "added 1>3; removed 1>2"},
    {"all three at once", "1<>2; 3>4; 5<6", "1<>2 formatting=on; 5<6; 7<>8",
     "added 7<>8; removed 3>4; changed 1<>2 (formatting off to on)"},
};

class RouteChanges : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(RouteChanges, NameEachRouteAddedRemovedOrChanged) {
    EXPECT_EQ(routeChanges(*table(GetParam().Before), *table(GetParam().After)),
              GetParam().Changes);
}

INSTANTIATE_TEST_SUITE_P(Table, RouteChanges, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<ChangeCase>& testInfo) {
                             return testsupport::CaseName(testInfo.param.Name);
                         });

class RouteReload : public ::testing::Test {
protected:
    void TearDown() override { std::filesystem::remove(path_); }

    void write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }

    const std::string path_ = testsupport::UnitTempFolder().Path() + "/reload-routes.toml";
};

TEST_F(RouteReload, AGoodFileReplacesTheTableAndSaysWhatChanged) {
    CurrentRoutes routes(table("1<>2; 3>4"));
    write("[[route]]\ntelegram_chat = 1\ndiscord_channel = \"2\"\n\n[[route]]\ntelegram_chat = "
          "5\ndiscord_channel = \"6\"\ndirection = \"to_telegram\"\n");
    ReloadOutcome outcome = reloadRoutes(path_, kDefaults, routes);
    EXPECT_EQ(outcome.Level, log::Level::Info);
    EXPECT_EQ(outcome.Line, "[Routes] SIGHUP: ROUTES_FILE " + path_ +
                                " read again: added 5<6; removed 3>4; 2 routes in force");
    EXPECT_EQ(routes.Get()->Routes(), table("1<>2; 5<6")->Routes());

    // The same file again: the line says so.
    EXPECT_EQ(reloadRoutes(path_, kDefaults, routes).Line,
              "[Routes] SIGHUP: ROUTES_FILE " + path_ +
                  " read again: no route changed; 2 routes in force");
}

TEST_F(RouteReload, ABadOrMissingFileKeepsTheTableInForce) {
    const auto before = table("1<>2; 3>4");
    CurrentRoutes routes(before);
    write("[[route]]\ntelegram_chat = 1\ndiscord_channel = \"x\"\n");
    ReloadOutcome bad = reloadRoutes(path_, kDefaults, routes);
    EXPECT_EQ(bad.Level, log::Level::Error);
    EXPECT_EQ(bad.Line, "[Routes] SIGHUP: the routes file is refused and the 2 routes in force "
                        "kept: ROUTES_FILE " +
                            path_ +
                            ": route 1 (line 3): the channel \"x\" is not a Discord channel ID; "
                            "expected its digits (right-click the channel, Copy Channel ID)");
    EXPECT_EQ(routes.Get(), before);

    std::filesystem::remove(path_);
    ReloadOutcome missing = reloadRoutes(path_, kDefaults, routes);
    EXPECT_EQ(missing.Line, "[Routes] SIGHUP: the routes file is refused and the 2 routes in force "
                            "kept: ROUTES_FILE " +
                                path_ + ": cannot read it (No such file or directory)");
    EXPECT_EQ(routes.Get(), before);
}

TEST_F(RouteReload, WithoutARoutesFileThereIsNothingToReload) {
    const auto before = table("1<>2");
    CurrentRoutes routes(before);
    ReloadOutcome outcome = reloadRoutes("", kDefaults, routes);
    EXPECT_EQ(outcome.Level, log::Level::Warning);
    EXPECT_EQ(outcome.Line, "[Routes] SIGHUP: nothing to reload, ROUTES_FILE is not set (the "
                            "other settings are read at start only)");
    EXPECT_EQ(routes.Get(), before);
}

} // namespace
} // namespace velmora
