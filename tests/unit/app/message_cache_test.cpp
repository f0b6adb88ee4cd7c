#include "src/app/message_cache.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(CacheKey, DecimalWithSign) {
    EXPECT_EQ(cacheKey(-100, 42), "-100:42");
    EXPECT_EQ(cacheKey(7, 0), "7:0");
    EXPECT_EQ(cacheKey(INT64_MIN, INT64_MAX), "-9223372036854775808:9223372036854775807");
}

TEST(MessageCache, SameMessageIdInTwoChatsAndAbsence) {
    MessageCache cache(10);
    cache.Store(cacheKey(1, 5), {"one", "a", {}});
    cache.Store(cacheKey(2, 5), {"", "b", {}});
    EXPECT_EQ(cache.Lookup(cacheKey(1, 5))->Text, "one");
    // An item with empty text is present, not absent.
    ASSERT_TRUE(cache.Lookup(cacheKey(2, 5)).has_value());
    EXPECT_EQ(cache.Lookup(cacheKey(2, 5))->Sender, "b");
    EXPECT_FALSE(cache.Lookup(cacheKey(3, 5)).has_value());
}

TEST(MessageCache, EvictsOldestStoredFirst) {
    MessageCache cache(2);
    cache.Store("a", {"1", "", {}});
    cache.Store("b", {"2", "", {}});
    cache.Store("a", {"1b", "", {}}); // replacement makes "a" the newest
    cache.Store("c", {"3", "", {}});
    EXPECT_FALSE(cache.Lookup("b").has_value());
    EXPECT_EQ(cache.Lookup("a")->Text, "1b");
    EXPECT_EQ(cache.Lookup("c")->Text, "3");
    EXPECT_EQ(cache.Size(), 2u);
}

TEST(MessageCache, StoresACopyOfTheMediaList) {
    MessageCache cache(4);
    std::vector<MediaItem> media{{"u1", "photo", "", std::nullopt, ""}};
    cache.Store("k", {"t", "s", media});
    media.push_back({"u2", "", "", std::nullopt, ""});
    auto item = cache.Lookup("k");
    item->Media.push_back({"changed", "", "", std::nullopt, ""});
    EXPECT_EQ(mediaUrls(cache.Lookup("k")->Media), std::vector<std::string>{"u1"});
}

} // namespace
} // namespace velmora
