/*
 * Runs one set of cases over MessageMap twice, once in memory and once over a StateStore file, so
 * that both keep the same rules. A mapping ties a source message to its copies on the other side,
 * and a lookup by either leads to the same record. The fixture's Make picks the backend from the
 * test parameter and must come before any use of the map. Two further tests stand outside the
 * fixture: one opens a state file of the first schema, the other checks how quoteStart shortens
 * text.
 */
#include "src/message_map/message_map.h"

#include "platform/state/state_schema.h"
#include "platform/state/state_store.h"
#include "tests/unit/state/state_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace velmora {
namespace {

using testsupport::TempFolder;

// The digest is computed from the same quote that is stored, so two calls with equal arguments
// give equal mappings. Tests rely on this to compare a whole looked-up record with a freshly built
// one.
MessageMapping mapping(const std::string& source, std::vector<MappedCopy> copies,
                       const std::string& quote = "text") {
    return {source, std::move(copies), "Alice alice", quote, textDigest(quote)};
}

// The same cases over the map in memory and in a state file.
class MessageMapTest : public ::testing::TestWithParam<bool> {
protected:
    MessageMap& Make(std::size_t limit) {
        if (!GetParam()) {
            map_ = std::make_unique<MessageMap>(limit);
            return *map_;
        }
        // The limit reaches the file-backed map through the store's options, while the map in
        // memory takes it directly in its constructor.
        platform::StateOptions options;
        options.MessageCacheLimit = limit;
        options.Secrets = {"123:SECRET"};
        auto store = platform::StateStore::Open(folder_.File("state.db"), options);
        EXPECT_TRUE(store) << store.error().Text();
        store_ = std::move(*store);
        map_ = std::make_unique<MessageMap>(*store_);
        return *map_;
    }
    TempFolder folder_;
    // map_ works on *store_, so it is declared after it and destroyed before it. Keep this order.
    std::unique_ptr<platform::StateStore> store_;
    std::unique_ptr<MessageMap> map_;
};

TEST_P(MessageMapTest, FindsEveryPieceAndTheSourceFromAnyCopy) {
    MessageMap& map = Make(10);
    const std::vector<MappedCopy> pieces = {{"ds:1", 'b'}, {"ds:2", 'b'}, {"ds:3", 'w'}};
    map.Record(mapping("tg:-100:7", pieces, "quoted 123:SECRET"));

    auto bySource = map.Lookup("tg:-100:7");
    ASSERT_TRUE(bySource);
    EXPECT_FALSE(bySource->AsCopy);
    // The quote must come back with the token in it, even from the state file, whose bytes are
    // checked below not to contain it.
    EXPECT_EQ(bySource->Mapping, mapping("tg:-100:7", pieces, "quoted 123:SECRET"));
    for (const char* copy : {"ds:1", "ds:2", "ds:3"}) {
        auto byCopy = map.Lookup(copy);
        ASSERT_TRUE(byCopy) << copy;
        EXPECT_TRUE(byCopy->AsCopy);
        EXPECT_EQ(byCopy->Mapping.Source, "tg:-100:7");
    }
    EXPECT_FALSE(map.Lookup("ds:4"));
    EXPECT_FALSE(map.Lookup("tg:-100:8"));
    if (store_) { // the token is kept out of the file
        EXPECT_EQ(testsupport::ReadBytes(folder_.File("state.db")).find("123:SECRET"),
                  std::string::npos);
    }
}

// Recording a source again replaces its record instead of adding one. Copy 2 is missing from the
// second list, so its lookup must fail, while copy 1 now leads to the edited quote. Forgetting the
// source must take its copies along, or they would point at a record that is gone.
TEST_P(MessageMapTest, ReplacingAMappingDropsTheCopiesItNoLongerHas) {
    MessageMap& map = Make(10);
    map.Record(mapping("ds:9", {{"tg:-100:1", 't'}, {"tg:-100:2", 't'}}));
    map.Record(mapping("ds:9", {{"tg:-100:1", 't'}, {"tg:-100:3", 't'}}, "edited"));
    EXPECT_EQ(map.Size(), 1u);
    EXPECT_FALSE(map.Lookup("tg:-100:2"));
    ASSERT_TRUE(map.Lookup("tg:-100:3"));
    EXPECT_EQ(map.Lookup("tg:-100:1")->Mapping.Quote, "edited");
    map.Forget("ds:9");
    EXPECT_FALSE(map.Lookup("ds:9"));
    EXPECT_FALSE(map.Lookup("tg:-100:1"));
    EXPECT_EQ(map.Size(), 0u);
}

TEST_P(MessageMapTest, PastTheLimitTheOldestGoesWithItsCopies) {
    MessageMap& map = Make(2);
    map.Record(mapping("tg:1:1", {{"ds:11", 'b'}}));
    map.Record(mapping("tg:1:2", {{"ds:12", 'b'}}));
    map.Record(mapping("tg:1:1", {{"ds:11", 'b'}})); // stored again: now the newest
    // With a limit of 2, this third source pushes out tg:1:2, since tg:1:1 was renewed just
    // before. The limit counts sources and not copies: ds:11, ds:13 and ds:14 all stay under a
    // size of 2.
    map.Record(mapping("tg:1:3", {{"ds:13", 'b'}, {"ds:14", 'b'}}));
    EXPECT_EQ(map.Size(), 2u);
    EXPECT_FALSE(map.Lookup("tg:1:2"));
    EXPECT_FALSE(map.Lookup("ds:12"));
    EXPECT_TRUE(map.Lookup("ds:11"));
    EXPECT_TRUE(map.Lookup("ds:14"));
}

TEST_P(MessageMapTest, SourcesOfOneSideOnlyNeverTheirCopies) {
    MessageMap& map = Make(10);
    map.Record(mapping("ds:21", {{"tg:-100:1", 't'}}));
    map.Record(mapping("tg:-100:2", {{"ds:22", 'b'}}));
    map.Record(mapping("ds:23", {{"tg:-100:3", 't'}}));
    map.Record(mapping("ds%:24", {{"tg:-100:4", 't'}})); // a pattern character is no wildcard
    auto sources = map.Sources("ds:");
    // Sorted first because the test does not count on the order in which Sources returns them.
    std::sort(sources.begin(), sources.end());
    EXPECT_EQ(sources, (std::vector<std::string>{"ds:21", "ds:23"}));
    // Three copies also start with "tg:", yet only the message recorded as a source is listed.
    EXPECT_EQ(map.Sources("tg:"), std::vector<std::string>{"tg:-100:2"});
    EXPECT_EQ(map.Sources("ds%"), std::vector<std::string>{"ds%:24"});
}

INSTANTIATE_TEST_SUITE_P(Backends, MessageMapTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& backend) {
                             // Names the two runs, so a failure shows which backend broke.
                             return backend.param ? "StateFile" : "Memory";
                         });

TEST(MessageMap, AStateFileOfTheFirstSchemaOpensAndKeepsWhatItHeld) {
    TempFolder folder;
    const std::string path = folder.File("v1.db");
    // The first schema as it shipped, with a cached message and a relay waiting.
    testsupport::RunSql(path, (testsupport::kFirstSchemaTables + R"sql(
INSERT INTO message_cache VALUES (-100, 5, 'Bob', 'kept', '[]');
INSERT INTO outbox VALUES (1, 'main_channel', 'tg:-100:5', 'm1', 'payload', 0, 0);
PRAGMA application_id = 1447841106;
PRAGMA user_version = 1;
)sql")
                                  .c_str());
    auto store = platform::StateStore::Open(path);
    ASSERT_TRUE(store) << store.error().Text();
    auto cached = (*store)->LookupMessage(-100, 5);
    ASSERT_TRUE(cached && *cached);
    EXPECT_EQ((*cached)->Text, "kept");
    // The waiting relay must survive the opening as well as the cached message.
    EXPECT_EQ((*store)->Count("main_channel").value(), 1u);
    // Recording through the opened file shows that it takes mappings too, not just that its old
    // rows can be read.
    MessageMap map(**store);
    map.Record(mapping("tg:-100:5", {{"ds:1", 'b'}}));
    EXPECT_TRUE(map.Lookup("ds:1"));
    EXPECT_EQ((*store)->Summary()->SchemaVersion, platform::kStateSchemaVersion);
}

TEST(QuoteStart, OneLineOfEightyCodePointsTheEllipsisOnlyWhenCut) {
    struct Case {
        std::string text;
        std::string quote;
    };
    // The ellipsis comes on top of the 80 code points. 79 letters and two é make 81, so one é is
    // kept and the ellipsis follows. 79 letters and an emoji make exactly 80, although they take
    // 83 bytes, so nothing is cut.
    const std::string eighty(80, 'a');
    const Case cases[] = {
        {"", ""},
        {"short", "short"},
        {eighty, eighty},
        {eighty + "b", eighty + "\u2026"},
        {"two\nlines", "two lines"},
        // Counted in code points, never cut inside one.
        {std::string(79, 'a') + "\u00e9\u00e9", std::string(79, 'a') + "\u00e9\u2026"},
        {std::string(79, 'a') + "\U0001F600", std::string(79, 'a') + "\U0001F600"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quoteStart(c.text), c.quote) << c.text;
}

} // namespace
} // namespace velmora
