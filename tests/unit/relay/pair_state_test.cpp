// A state file of one pair, migrated to the schema of routes and handed to them.
#include "src/relay/pair_state.h"

#include "platform/state/pair_destinations.h"
#include "platform/state/sqlite_message_map.h"
#include "platform/state/state_schema.h"
#include "src/relay/outcomes.h"
#include "tests/unit/state/state_test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace velmora {
namespace {

using testsupport::RunSql;

// A file as the build of one pair wrote it (schema 3): a relay waiting for each destination,
// the newest message of the pair's channel, and a mapping each way.
std::string onePairFile(const testsupport::TempFolder& folder, bool notedChannel = true) {
    const std::string path = folder.File("v3.db");
    std::string sql = testsupport::kFirstSchemaTables + R"sql(
CREATE TABLE message_map (source TEXT NOT NULL UNIQUE, sender TEXT NOT NULL,
    quote TEXT NOT NULL, digest INTEGER NOT NULL, copies TEXT NOT NULL);
CREATE TABLE message_copies (copy TEXT PRIMARY KEY, source TEXT NOT NULL) WITHOUT ROWID;
CREATE INDEX message_copies_source ON message_copies (source);
ALTER TABLE outbox ADD COLUMN pieces_done INTEGER NOT NULL DEFAULT 0;
INSERT INTO outbox VALUES (1, 'main_channel', 'tg:-100:5', 'm1', 'payload', 0, 0, 0);
INSERT INTO outbox VALUES (2, 'reaction_channel', 'tg-reaction:-100:4:9:0', 'd1', 'payload', 0, 0, 0);
INSERT INTO outbox VALUES (3, 'telegram_chat', 'ds:902', '', 'payload', 0, 0, 0);
INSERT INTO message_map VALUES ('tg:-100:4', 'ann', 'hi', 1, '7:bds:900');
INSERT INTO message_copies VALUES ('ds:900', 'tg:-100:4');
INSERT INTO message_map VALUES ('ds:901', 'carol', 'yo', 2, '10:Ttg:-100:7');
INSERT INTO message_copies VALUES ('tg:-100:7', 'ds:901');
PRAGMA application_id = 1447841106;
PRAGMA user_version = 3;
)sql";
    if (notedChannel)
        sql += "INSERT INTO discord_newest VALUES ('111', 900);";
    RunSql(path, sql.c_str());
    return path;
}

Route route(std::optional<std::int64_t> chat, std::string channel, RouteDirection direction,
            std::string reactions = {}) {
    Route made;
    if (chat)
        made.Chat = TelegramChatID::Parse(std::to_string(*chat));
    made.ChannelID = std::move(channel);
    made.Direction = direction;
    made.ReactionChannelID = std::move(reactions);
    return made;
}

// The pair of chat -100, channel 111 and reaction channel 222, as start-up makes it.
RouteTable onePair() {
    return RouteTable({route(std::nullopt, "111", RouteDirection::ToDiscord, "222"),
                       route(-100, "111", RouteDirection::ToTelegram, "222")});
}

// Where each relay of the file waits, by sequence.
std::map<std::int64_t, std::string> waiting(platform::StateStore& store) {
    std::map<std::int64_t, std::string> where;
    auto summary = store.Summary();
    EXPECT_TRUE(summary) << summary.error().Text();
    for (const auto& [destination, count] : summary->RelaysWaiting) {
        auto rows = store.Peek(destination, 10);
        EXPECT_TRUE(rows);
        for (const platform::OutboxRelay& row : *rows)
            where[row.Sequence] = destination;
    }
    return where;
}

std::string sourceOf(platform::StateStore& store, const std::string& copy) {
    platform::SqliteMessageMap map(store);
    bool asCopy = false;
    auto found = map.Lookup(copy, &asCopy);
    EXPECT_TRUE(found && *found && asCopy);
    return found && *found ? (*found)->Source : std::string();
}

TEST(PairState, AFileOfOnePairOpensMigratedAndItsRowsGoToTheRoutesOfItsPair) {
    struct Case {
        std::string name;
        bool startedWithoutRoutesFirst; // recorded what the pair stands for
        bool notedChannel;
        std::vector<Route> routes;
        std::map<std::int64_t, std::string> waiting;
        std::string tgSource, dsSource; // what the copies ds:900 and tg:-100:7 belong to
    };
    const std::vector<Route> twoRoutes = {route(-100, "111", RouteDirection::Both, "222"),
                                          route(-300, "333", RouteDirection::Both)};
    const std::map<std::int64_t, std::string> adopted = {
        {1, "discord:111"}, {2, "discord:222"}, {3, "telegram:-100"}};
    const std::map<std::int64_t, std::string> untouched = {
        {1, "main_channel"}, {2, "reaction_channel"}, {3, "telegram_chat"}};
    const Case cases[] = {
        {"recorded by a start without routes, then routes whose chats differ",
         true,
         false,
         {route(-500, "111", RouteDirection::Both), route(-300, "333", RouteDirection::Both)},
         adopted,
         "tg:-100:4@discord:111",
         "ds:901@telegram:-100"},
        {"never recorded: the one route with the noted channel", false, true, twoRoutes, adopted,
         "tg:-100:4@discord:111", "ds:901@telegram:-100"},
        {"never recorded, nothing noted: a table of one route",
         false,
         false,
         {route(-100, "111", RouteDirection::Both, "222")},
         adopted,
         "tg:-100:4@discord:111",
         "ds:901@telegram:-100"},
        {"nothing tells the pair: the rows stay as they were", false, false, twoRoutes, untouched,
         "tg:-100:4", "ds:901"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempFolder folder;
        const std::string path = onePairFile(folder, c.notedChannel);
        if (c.startedWithoutRoutesFirst) {
            auto store = platform::StateStore::Open(path);
            ASSERT_TRUE(store) << store.error().Text();
            adoptPairState(**store, onePair());
            // Without routes nothing moves: the pair's names are its own.
            EXPECT_EQ(waiting(**store), untouched);
        }
        auto store = platform::StateStore::Open(path);
        ASSERT_TRUE(store) << store.error().Text();
        EXPECT_EQ((*store)->Summary()->SchemaVersion, platform::kStateSchemaVersion);
        adoptPairState(**store, RouteTable(c.routes));
        EXPECT_EQ(waiting(**store), c.waiting);
        EXPECT_EQ(sourceOf(**store, "ds:900"), c.tgSource);
        EXPECT_EQ(sourceOf(**store, "tg:-100:7"), c.dsSource);
        // Once handed over, a later start changes nothing more.
        adoptPairState(**store, RouteTable(c.routes));
        EXPECT_EQ(waiting(**store), c.waiting);
    }
}

TEST(PairState, TheMigrationKeepsEveryRowAndRecordsThePairAtTheNextStart) {
    testsupport::TempFolder folder;
    const std::string path = onePairFile(folder);
    auto store = platform::StateStore::Open(path);
    ASSERT_TRUE(store) << store.error().Text();
    auto summary = (*store)->Summary();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->RelaysWaiting.size(), 3u);
    EXPECT_EQ(sourceOf(**store, "ds:900"), "tg:-100:4");
    auto before = platform::ReadPairTargets(**store);
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->empty());
    adoptPairState(**store, onePair());
    const platform::PairTargets recorded = {{kMainChannelDestination, "111"},
                                            {kReactionChannelDestination, "222"},
                                            {kTelegramChatDestination, "-100"}};
    EXPECT_EQ(*platform::ReadPairTargets(**store), recorded);
}

} // namespace
} // namespace velmora
