/*
 * Checks the message cache in its two forms: in memory with a limit on the number of items, and on
 * top of a state store whose file outlives the cache. Items go in and come out by a text key made
 * of two numbers, and Lookup gives an optional, so absence differs from an empty item. The last
 * tests cover the packed form of a media item, including shorter forms that must still be
 * readable.
 */
#include "src/cache/message_cache.h"
#include "src/delivery/field_pack.h"

#include "tests/unit/state/state_test_support.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// The extremes show that the full 64-bit range is printed; INT64_MIN has no positive counterpart,
// so code that negated it first would overflow.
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

// After the second Store of "a" the order from oldest is b, a, so "c" pushes out "b". Had the
// replacement kept its old place, "a" would have gone instead.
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
    // Neither the caller's vector, changed after Store, nor the item returned by Lookup shares its
    // list with the cache, so a second Lookup still finds only "u1".
    MessageCache cache(4);
    std::vector<MediaItem> media{{"u1", "photo", "", std::nullopt, ""}};
    cache.Store("k", {"t", "s", media});
    media.push_back({"u2", "", "", std::nullopt, ""});
    auto item = cache.Lookup("k");
    item->Media.push_back({"changed", "", "", std::nullopt, ""});
    EXPECT_EQ(mediaUrls(cache.Lookup("k")->Media), std::vector<std::string>{"u1"});
}

// In the state file a media item keeps everything that names it when it cannot be carried, and
// the cache outlives the store that wrote it.
TEST(MessageCache, KeptInTheStateFileAcrossARestart) {
    testsupport::TempFolder folder;
    const std::string path = folder.File("state.db");
    // The rows differ where packing could lose something: a colon and a space in a file name, an
    // unset size against a size of 0, and a file_id with its message id.
    const std::vector<MediaItem> media{
        {"https://files/bot123:SECRET/doc.pdf", "document", "a:b 1.pdf", 54'840'000, ""},
        {"", "photo", "", std::nullopt, "getFile failed"},
        {"https://cdn/x.png", "", "", 0, ""},
        {"", "voice", "", 900, "", "AwACAgI-file_id", 7}};
    {
        // The inner block destroys the cache and then the store, in reverse order of declaration,
        // before the file is read and opened again.
        platform::StateOptions options;
        options.Secrets = {"123:SECRET"};
        auto store = platform::StateStore::Open(path, options);
        ASSERT_TRUE(store.has_value()) << store.error().Text();
        MessageCache cache(**store);
        cache.Store(cacheKey(-100, 7), {"text", "Ann ann", media});
        EXPECT_EQ(cache.Size(), 1u);
    }
    // The secret is part of the first item's URL, yet must not be found in the file's bytes.
    EXPECT_EQ(testsupport::ReadBytes(path).find("SECRET"), std::string::npos);
    platform::StateOptions options;
    // The same secrets are given again, and the URL compared below must come back whole, with the
    // secret in it.
    options.Secrets = {"123:SECRET"};
    auto store = platform::StateStore::Open(path, options);
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    MessageCache cache(**store);
    auto item = cache.Lookup(cacheKey(-100, 7));
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->Text, "text");
    EXPECT_EQ(item->Sender, "Ann ann");
    // This must stop the test on a mismatch, since the loop indexes the loaded list by the
    // original's size.
    ASSERT_EQ(item->Media.size(), media.size());
    for (std::size_t i = 0; i < media.size(); ++i) {
        EXPECT_EQ(item->Media[i].Url, media[i].Url);
        EXPECT_EQ(item->Media[i].Kind, media[i].Kind);
        EXPECT_EQ(item->Media[i].FileName, media[i].FileName);
        EXPECT_EQ(item->Media[i].Size, media[i].Size);
        EXPECT_EQ(item->Media[i].Problem, media[i].Problem);
        EXPECT_EQ(item->Media[i].FileID, media[i].FileID);
        EXPECT_EQ(item->Media[i].MessageID, media[i].MessageID);
    }
    EXPECT_FALSE(cache.Lookup(cacheKey(-100, 8)).has_value());
}

// What older versions stored still reads: a bare URL, and an item of five fields (with its link,
// no file_id).
TEST(MessageCache, OlderStoredItemsStillRead) {
    EXPECT_EQ(unpackMediaItem("https://cdn/x.png").Url, "https://cdn/x.png");
    EXPECT_EQ(unpackMediaItem("3:abc").Url, "3:abc"); // one field is not an item
    // The five fields are URL, kind, file name, size in decimal and problem; the two later ones
    // are missing and must not make the item unreadable.
    const MediaItem old =
        unpackMediaItem(packFields({"https://t/file/bot1/a.pdf", "document", "a.pdf", "420", ""}));
    EXPECT_EQ(old.Url, "https://t/file/bot1/a.pdf");
    EXPECT_EQ(old.Kind, "document");
    EXPECT_EQ(old.FileName, "a.pdf");
    EXPECT_EQ(old.Size, 420u);
    EXPECT_TRUE(old.FileID.empty());
    // The current form carries file_id and message id as well, and a negative id keeps its sign.
    const MediaItem now = unpackMediaItem(packMediaItem({"", "photo", "", 5, "", "id-1", -3}));
    EXPECT_EQ(now.FileID, "id-1");
    EXPECT_EQ(now.MessageID, -3);
    EXPECT_EQ(now.Size, 5u);
}

} // namespace
} // namespace velmora
