#include "platform/state/sqlite_message_cache.h"

#include "tests/unit/state/state_test_support.h"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

using testsupport::TempFolder;

class SqliteMessageCacheTest : public ::testing::Test {
protected:
    std::unique_ptr<StateStore> open(std::size_t limit) {
        StateOptions options;
        options.MessageCacheLimit = limit;
        auto store = StateStore::Open(folder.File("state.db"), options);
        EXPECT_TRUE(store) << store.error().Text();
        return store ? std::move(*store) : nullptr;
    }
    TempFolder folder;
};

TEST_F(SqliteMessageCacheTest, SameMessageIdInTwoChatsAbsenceAndEmptyItems) {
    auto store = open(10);
    SqliteMessageCache cache(*store);
    ASSERT_FALSE(cache.Store("1:5", {"one", "a", {}}));
    ASSERT_FALSE(cache.Store("2:5", {"", "b", {}}));
    EXPECT_EQ(cache.Lookup("1:5")->Text, "one");
    // An item with empty text is present, not absent.
    ASSERT_TRUE(cache.Lookup("2:5").has_value());
    EXPECT_EQ(cache.Lookup("2:5")->Sender, "b");
    EXPECT_FALSE(cache.Lookup("3:5").has_value());
}

TEST_F(SqliteMessageCacheTest, EvictsOldestStoredFirstAndKeepsItAcrossARestart) {
    {
        auto store = open(2);
        SqliteMessageCache cache(*store);
        ASSERT_FALSE(cache.Store("-100:1", {"1", "", {"u1"}}));
        ASSERT_FALSE(cache.Store("-100:2", {"2", "", {}}));
        ASSERT_FALSE(cache.Store("-100:1", {"1b", "", {"u2", "u3"}})); // the newest now
        ASSERT_FALSE(cache.Store("-100:3", {"3", "", {}}));
        EXPECT_EQ(cache.Size(), 2u);
    }
    auto store = open(2);
    SqliteMessageCache cache(*store);
    EXPECT_FALSE(cache.Lookup("-100:2").has_value());
    EXPECT_EQ(cache.Lookup("-100:1")->Text, "1b");
    EXPECT_EQ(cache.Lookup("-100:1")->Media, (std::vector<std::string>{"u2", "u3"}));
    EXPECT_EQ(cache.Lookup("-100:3")->Text, "3");
    EXPECT_EQ(cache.Size(), 2u);
}

TEST(ParseCacheKey, TheFormCacheKeyWritesAndNothingElse) {
    using Ids = std::optional<std::pair<std::int64_t, std::int64_t>>;
    EXPECT_EQ(ParseCacheKey("-100:42"), (Ids{{-100, 42}}));
    EXPECT_EQ(ParseCacheKey("-9223372036854775808:9223372036854775807"),
              (Ids{{INT64_MIN, INT64_MAX}}));
    for (const char* bad : {"", ":", "1:", ":1", "1", "a:b", "1:2:3", "+1:2", " 1:2", "1:2 ",
                            "9223372036854775808:1"})
        EXPECT_EQ(ParseCacheKey(bad), std::nullopt) << bad;
}

TEST_F(SqliteMessageCacheTest, AKeyThatIsNotChatAndMessageIsRefused) {
    auto store = open(10);
    SqliteMessageCache cache(*store);
    Error error = cache.Store("a:b", {"t", "s", {}});
    ASSERT_TRUE(error);
    EXPECT_EQ(error.Text(), "cache key \"a:b\" is not chat:message");
    EXPECT_FALSE(cache.Lookup("a:b").has_value());
    EXPECT_EQ(cache.Size(), 0u);
}

} // namespace
} // namespace velmora::platform
