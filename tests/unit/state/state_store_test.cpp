#include "platform/state/state_schema.h"
#include "platform/state/state_store.h"

#include "tests/unit/state/state_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
using testsupport::TempFolder;
using Clock = std::chrono::system_clock;

const Clock::time_point kStart = Clock::time_point(1'750'000'000'000ms);

struct ManualWallClock {
    Clock::time_point now = kStart;
};

std::unique_ptr<StateStore> open(const std::string& path, StateOptions options = {}) {
    auto store = StateStore::Open(path, std::move(options));
    if (!store) {
        ADD_FAILURE() << store.error().Text();
        return nullptr;
    }
    return std::move(*store);
}

OutboxRelay relay(std::string destination, std::string source, std::string payload = "{}") {
    OutboxRelay out;
    out.Destination = std::move(destination);
    out.SourceKey = std::move(source);
    out.Nonce = "n-" + out.SourceKey;
    out.Payload = std::move(payload);
    return out;
}

std::vector<std::string> sources(const std::vector<OutboxRelay>& relays) {
    std::vector<std::string> out;
    for (const auto& r : relays)
        out.push_back(r.SourceKey);
    return out;
}

TEST(StateStore, FreshFileIsCreatedPrivateInWalModeAtTheCurrentSchema) {
    TempFolder folder;
    const std::string path = folder.File("state.db");
    auto store = open(path);
    ASSERT_TRUE(store);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto summary = store->Summary();
    ASSERT_TRUE(summary) << summary.error().Text();
    EXPECT_EQ(summary->Path, path);
    EXPECT_EQ(summary->SchemaVersion, platform::kStateSchemaVersion);
    EXPECT_TRUE(summary->RelaysWaiting.empty());
    EXPECT_EQ(summary->CachedMessages, 0u);
    store.reset();
    // WAL is recorded in the header: bytes 18 and 19 are 2.
    const std::string bytes = testsupport::ReadBytes(path);
    ASSERT_GE(bytes.size(), 20u);
    EXPECT_EQ(bytes[18], 2);
    EXPECT_EQ(bytes[19], 2);
}

TEST(StateStore, RelaysSurviveReopeningInOrderWithTheirFields) {
    TempFolder folder;
    const std::string path = folder.File("state.db");
    ManualWallClock clock;
    StateOptions options;
    options.Now = [&] { return clock.now; };
    std::int64_t second = 0;
    {
        auto store = open(path, options);
        ASSERT_TRUE(store);
        for (const char* source : {"tg:-100:1", "tg:-100:2", "tg:-100:3"}) {
            auto added = store->Append(relay("discord:main", source, R"({"text":"é ✍️"})"));
            ASSERT_TRUE(added) << added.error().Text();
            EXPECT_TRUE(added->Added);
            if (std::string(source) == "tg:-100:2")
                second = added->Sequence;
            clock.now += 1s;
        }
        ASSERT_TRUE(store->Append(relay("telegram:-100", "ds:900")));
        ASSERT_EQ(*store->RecordAttempt(second), 1);
        ASSERT_EQ(*store->RecordAttempt(second), 2);
        auto removed = store->Remove(second - 1);
        ASSERT_TRUE(removed && *removed);
    }
    auto store = open(path, options);
    ASSERT_TRUE(store);
    auto waiting = store->Peek("discord:main", 10);
    ASSERT_TRUE(waiting) << waiting.error().Text();
    ASSERT_EQ(sources(*waiting), (std::vector<std::string>{"tg:-100:2", "tg:-100:3"}));
    const OutboxRelay& first = (*waiting)[0];
    EXPECT_EQ(first.Sequence, second);
    EXPECT_EQ(first.Destination, "discord:main");
    EXPECT_EQ(first.Nonce, "n-tg:-100:2");
    EXPECT_EQ(first.Payload, R"({"text":"é ✍️"})");
    EXPECT_EQ(first.ReceivedAt, kStart + 1s);
    EXPECT_EQ(first.Attempts, 2);
    EXPECT_EQ(*store->Count("discord:main"), 2u);
    EXPECT_EQ(*store->Count("telegram:-100"), 1u);
    EXPECT_EQ(*store->Count("discord:reactions"), 0u);
    EXPECT_EQ(sources(*store->Peek("discord:main", 1)), std::vector<std::string>{"tg:-100:2"});
    // Relays queued after the restart go behind those that waited through it.
    auto later = store->Append(relay("discord:main", "tg:-100:4"));
    ASSERT_TRUE(later);
    EXPECT_GT(later->Sequence, (*waiting)[1].Sequence);
    ASSERT_TRUE(*store->Remove(later->Sequence));

    clock.now = kStart + 60s;
    EXPECT_EQ(*store->OldestAge("discord:main"), std::optional<Clock::duration>(59s));
    EXPECT_EQ(*store->OldestAge("discord:reactions"), std::nullopt);
    clock.now = kStart - 1h; // a clock set back
    EXPECT_EQ(*store->OldestAge("discord:main"), std::optional<Clock::duration>(0s));

    // Removed twice, or never queued: nothing to remove, no error.
    EXPECT_FALSE(*store->Remove(second - 1));
    EXPECT_EQ(*store->RecordAttempt(second - 1), 0);

    auto summary = store->Summary();
    ASSERT_TRUE(summary);
    using Waiting = std::vector<std::pair<std::string, std::size_t>>;
    EXPECT_EQ(summary->RelaysWaiting, (Waiting{{"discord:main", 2}, {"telegram:-100", 1}}));
}

TEST(StateStore, ASourceKeyIsQueuedOncePerDestinationAndNoSequenceComesTwiceWhileOpen) {
    TempFolder folder;
    auto store = open(folder.File("state.db"));
    ASSERT_TRUE(store);
    auto first = store->Append(relay("discord:main", "ds:1"));
    auto again = store->Append(relay("discord:main", "ds:1", "other"));
    ASSERT_TRUE(first && again);
    EXPECT_FALSE(again->Added);
    EXPECT_EQ(again->Sequence, first->Sequence);
    EXPECT_EQ((*store->Peek("discord:main", 5))[0].Payload, "{}");
    // The same source towards another destination is another relay.
    EXPECT_TRUE(store->Append(relay("discord:reactions", "ds:1"))->Added);

    // Removing the newest relay must not hand its sequence to the next one.
    auto last = store->Append(relay("discord:main", "ds:2"));
    ASSERT_TRUE(*store->Remove(last->Sequence));
    auto next = store->Append(relay("discord:main", "ds:3"));
    EXPECT_GT(next->Sequence, last->Sequence);
    // Once delivered and removed, the key may come again.
    ASSERT_TRUE(*store->Remove(first->Sequence));
    EXPECT_TRUE(store->Append(relay("discord:main", "ds:1"))->Added);
}

TEST(StateStore, MessageCacheKeepsTheNewestUpToItsLimitAcrossReopening) {
    TempFolder folder;
    const std::string path = folder.File("state.db");
    StateOptions options;
    options.MessageCacheLimit = 3;
    {
        auto store = open(path, options);
        ASSERT_TRUE(store);
        ASSERT_FALSE(store->StoreMessage(-100, 1, {"one", "Ann", {"u1", "u2"}}));
        ASSERT_FALSE(store->StoreMessage(-200, 1, {"", "Bob", {}})); // same id, other chat
        ASSERT_FALSE(store->StoreMessage(-100, 2, {"two", "Ann", {}}));
        // Newest now, with its text in the other form too.
        ASSERT_FALSE(store->StoreMessage(-100, 1, {"one again", "Ann", {"u3"}, "*one* again"}));
        ASSERT_FALSE(store->StoreMessage(-100, 3, {"three", "Ann", {}})); // evicts -200:1
        EXPECT_EQ(store->CachedMessages(), 3u);
    }
    auto store = open(path, options);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->CachedMessages(), 3u);
    auto evicted = store->LookupMessage(-200, 1);
    ASSERT_TRUE(evicted);
    EXPECT_FALSE(evicted->has_value());
    auto replaced = store->LookupMessage(-100, 1);
    ASSERT_TRUE(replaced && replaced->has_value());
    EXPECT_EQ((*replaced)->Sender, "Ann");
    EXPECT_EQ((*replaced)->Text, "one again");
    EXPECT_EQ((*replaced)->Media, std::vector<std::string>{"u3"});
    EXPECT_EQ((*replaced)->OtherText, "*one* again");
    EXPECT_EQ((*store->LookupMessage(-100, 2))->OtherText, "");
    EXPECT_FALSE(store->LookupMessage(7, 7)->has_value());
    store.reset();

    // A lower limit at the next start trims the oldest at once.
    options.MessageCacheLimit = 1;
    store = open(path, options);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->CachedMessages(), 1u);
    EXPECT_FALSE(store->LookupMessage(-100, 2)->has_value());
    EXPECT_TRUE(store->LookupMessage(-100, 3)->has_value());
}

TEST(StateStore, NewestDiscordMessageComparesSnowflakesAsNumbersAndOnlyMovesForwards) {
    TempFolder folder;
    const std::string path = folder.File("state.db");
    {
        auto store = open(path);
        ASSERT_TRUE(store);
        EXPECT_EQ(*store->NewestDiscordMessage("111"), std::nullopt);
        EXPECT_TRUE(*store->NoteDiscordMessage("111", 999));
        // 1000 sorts before 999 as text; as a number it is newer.
        EXPECT_TRUE(*store->NoteDiscordMessage("111", 1000));
        EXPECT_FALSE(*store->NoteDiscordMessage("111", 999));
        EXPECT_FALSE(*store->NoteDiscordMessage("111", 1000));
        // Past 2^63 the signed column must not turn the order round.
        EXPECT_TRUE(*store->NoteDiscordMessage("222", 9'223'372'036'854'775'000ull));
        EXPECT_TRUE(*store->NoteDiscordMessage("222", 9'223'372'036'854'775'900ull));
        EXPECT_FALSE(*store->NoteDiscordMessage("222", 5));
    }
    auto store = open(path);
    ASSERT_TRUE(store);
    EXPECT_EQ(*store->NewestDiscordMessage("111"), std::optional<std::uint64_t>(1000));
    EXPECT_EQ(*store->NewestDiscordMessage("222"),
              std::optional<std::uint64_t>(9'223'372'036'854'775'900ull));
}

TEST(StateStore, TokensNeverReachTheFileAndComeBackOnReading) {
    TempFolder folder;
    const std::string path = folder.File("state.db");
    const std::string token = "123456:AAE-secret-token-value";
    const std::string url = "https://api.telegram.org/file/bot" + token + "/photos/file_9.jpg";
    StateOptions options;
    options.Secrets = {token, "discord-token-value"};
    {
        auto store = open(path, options);
        ASSERT_TRUE(store);
        ASSERT_FALSE(store->StoreMessage(1, 2, {"see " + url, "Ann", {url}, "see <" + url + ">"}));
        ASSERT_TRUE(
            store->Append(relay("discord:main", "tg:1:2", R"({"media":[")" + url + "\"]}")));
        for (const char* suffix : {"", "-wal"}) {
            const std::string bytes = testsupport::ReadBytes(path + suffix);
            EXPECT_EQ(bytes.find("secret-token"), std::string::npos) << suffix;
        }
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
        EXPECT_EQ(testsupport::ReadBytes(path + suffix).find("secret-token"), std::string::npos)
            << suffix;
    }
    auto store = open(path, options);
    ASSERT_TRUE(store);
    auto cached = store->LookupMessage(1, 2);
    ASSERT_TRUE(cached && cached->has_value());
    EXPECT_EQ((*cached)->Media, std::vector<std::string>{url});
    EXPECT_EQ((*cached)->Text, "see " + url);
    EXPECT_EQ((*cached)->OtherText, "see <" + url + ">");
    EXPECT_EQ((*store->Peek("discord:main", 1))[0].Payload, R"({"media":[")" + url + "\"]}");
}

} // namespace
} // namespace velmora::platform

namespace velmora::platform {
namespace {

// How many pieces of a relay went is kept with it, across a reopening, and a file of the
// schema before it opens with none delivered.
TEST(StateStore, APiecesCountOutlivesARestartAndAnOlderFileStartsAtNone) {
    testsupport::TempFolder folder;
    const std::string path = folder.File("v2.db");
    testsupport::RunSql(path, (testsupport::kFirstSchemaTables + R"sql(
CREATE TABLE message_map (source TEXT NOT NULL UNIQUE, sender TEXT NOT NULL,
    quote TEXT NOT NULL, digest INTEGER NOT NULL, copies TEXT NOT NULL);
CREATE TABLE message_copies (copy TEXT PRIMARY KEY, source TEXT NOT NULL) WITHOUT ROWID;
CREATE INDEX message_copies_source ON message_copies (source);
INSERT INTO outbox VALUES (1, 'telegram_chat', 'ds:1', '', 'payload', 0, 0);
PRAGMA application_id = 1447841106;
PRAGMA user_version = 2;
)sql")
                                  .c_str());
    {
        auto store = StateStore::Open(path);
        ASSERT_TRUE(store) << store.error().Text();
        auto waiting = (*store)->Peek("telegram_chat", 10);
        ASSERT_TRUE(waiting && waiting->size() == 1u);
        EXPECT_EQ((*waiting)[0].PiecesDelivered, 0u);
        EXPECT_FALSE((*store)->RecordPieces(1, 2));
        // One delivered and removed meanwhile is left alone.
        EXPECT_FALSE((*store)->RecordPieces(99, 1));
    }
    auto store = StateStore::Open(path);
    ASSERT_TRUE(store) << store.error().Text();
    auto waiting = (*store)->Peek("telegram_chat", 10);
    ASSERT_TRUE(waiting && waiting->size() == 1u);
    EXPECT_EQ((*waiting)[0].PiecesDelivered, 2u);
    EXPECT_EQ((*store)->Summary()->SchemaVersion, kStateSchemaVersion);
}

} // namespace
} // namespace velmora::platform
