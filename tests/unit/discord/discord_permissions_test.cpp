#include "platform/discord/discord_permissions.h"

#include "tests/unit/support/case_name.h"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

constexpr const char* kGuild = "100";
constexpr const char* kBot = "200";
constexpr const char* kBotRole = "300";
constexpr const char* kOtherRole = "301";
constexpr std::uint64_t kView = kPermissionViewChannel;
constexpr std::uint64_t kSend = kPermissionSendMessages;
constexpr std::uint64_t kAttach = kPermissionAttachFiles;
constexpr std::uint64_t kHistory = kPermissionReadMessageHistory;
constexpr std::uint64_t kNeeded = kView | kSend | kAttach | kHistory;

struct Case {
    const char* Name;
    std::uint64_t Everyone;
    std::uint64_t BotRole;
    std::vector<std::string> MemberRoles;
    std::vector<DiscordOverwrite> Overwrites;
    std::uint64_t Expected; // compared on kNeeded only
    const char* Owner = "999";
};

// Failures and listings show the case's description, not a dump of its bytes.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.Name;
}

const Case kCases[] = {
    {"everyone grants all", kNeeded, 0, {kBotRole}, {}, kNeeded},
    {"roles are OR-ed onto everyone",
     kView,
     kSend | kAttach,
     {kBotRole},
     {},
     kView | kSend | kAttach},
    {"a role the member lacks does not count", kView, kSend, {}, {}, 0 | kView},
    {"administrator ignores every deny",
     0,
     kPermissionAdministrator,
     {kBotRole},
     {{kGuild, 0, 0, kNeeded}, {kBot, 1, 0, kNeeded}},
     kNeeded},
    {"the owner has everything", 0, 0, {}, {{kBot, 1, 0, kNeeded}}, kNeeded, kBot},
    {"everyone overwrite denies",
     kNeeded,
     0,
     {kBotRole},
     {{kGuild, 0, 0, kAttach}},
     kView | kSend | kHistory},
    {"role overwrite allows back what everyone's denied",
     kNeeded,
     0,
     {kBotRole},
     {{kGuild, 0, 0, kSend}, {kBotRole, 0, kSend, 0}},
     kNeeded},
    // Role overwrites are combined before they apply: one role's allow beats another's deny.
    {"role allow beats another role's deny",
     kNeeded,
     0,
     {kBotRole, kOtherRole},
     {{kBotRole, 0, 0, kAttach}, {kOtherRole, 0, kAttach, 0}},
     kNeeded},
    {"member overwrite comes last",
     kNeeded,
     0,
     {kBotRole},
     {{kBotRole, 0, 0, kSend | kAttach}, {kBot, 1, kSend | kAttach, 0}},
     kNeeded},
    {"member overwrite denies over a role allow",
     kNeeded,
     0,
     {kBotRole},
     {{kBotRole, 0, kHistory, 0}, {kBot, 1, 0, kHistory}},
     kView | kSend | kAttach},
    {"an overwrite for a role the member lacks is ignored",
     kNeeded,
     0,
     {kBotRole},
     {{kOtherRole, 0, 0, kNeeded}},
     kNeeded},
    {"a member overwrite for someone else is ignored",
     kNeeded,
     0,
     {kBotRole},
     {{"201", 1, 0, kNeeded}},
     kNeeded},
    {"a member-typed overwrite with the guild's ID is not @everyone",
     kNeeded,
     0,
     {},
     {{kGuild, 1, 0, kSend}},
     kNeeded},
    {"without View Channel nothing holds", kSend | kAttach | kHistory, 0, {kBotRole}, {}, 0},
    {"denied View Channel removes the rest", kNeeded, 0, {kBotRole}, {{kGuild, 0, 0, kView}}, 0},
    {"without Send Messages no Attach Files",
     kView | kAttach | kHistory,
     0,
     {kBotRole},
     {},
     kView | kHistory},
};

class EffectivePermissionsTest : public ::testing::TestWithParam<Case> {};

TEST_P(EffectivePermissionsTest, NeededBits) {
    const Case& c = GetParam();
    PermissionInputs inputs;
    inputs.GuildID = kGuild;
    inputs.OwnerID = c.Owner;
    inputs.UserID = kBot;
    inputs.GuildRoles = {{kGuild, c.Everyone}, {kBotRole, c.BotRole}, {kOtherRole, 0}};
    inputs.MemberRoles = c.MemberRoles;
    inputs.Overwrites = c.Overwrites;
    EXPECT_EQ(EffectivePermissions(inputs) & kNeeded, c.Expected) << c.Name;
}

INSTANTIATE_TEST_SUITE_P(Table, EffectivePermissionsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& testInfo) {
                             return velmora::testsupport::CaseName(testInfo.param.Name);
                         });

} // namespace
} // namespace velmora::platform
