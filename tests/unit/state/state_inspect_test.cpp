#include "platform/state/state_inspect.h"
#include "platform/state/state_schema.h"
#include "platform/state/state_store.h"

#include "tests/unit/state/state_test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::platform {
namespace {

using testsupport::ReadBytes;
using testsupport::TempFolder;
using testsupport::WriteBytes;
using Status = StateInspection::Status;
using Waiting = std::vector<std::pair<std::string, std::size_t>>;

OutboxRelay relay(const std::string& destination, const std::string& source) {
    OutboxRelay out;
    out.Destination = destination;
    out.SourceKey = source;
    out.Payload = "{}";
    return out;
}

void fill(StateStore& store) {
    ASSERT_TRUE(store.Append(relay("discord:main", "tg:1:1")));
    ASSERT_TRUE(store.Append(relay("discord:main", "tg:1:2")));
    ASSERT_TRUE(store.Append(relay("telegram:-100", "ds:9")));
    ASSERT_FALSE(store.StoreMessage(1, 1, {"t", "s", {}}));
}

TEST(InspectStateFile, TellsMissingInUseAndReadyWithoutTouchingTheFile) {
    TempFolder folder;
    const std::string path = folder.File("state.db");
    auto missing = InspectStateFile(path);
    ASSERT_TRUE(missing) << missing.error().Text();
    EXPECT_EQ(missing->State, Status::Missing);
    EXPECT_TRUE(std::filesystem::is_empty(folder.Path())); // nothing created

    {
        auto store = StateStore::Open(path);
        ASSERT_TRUE(store) << store.error().Text();
        fill(**store);
        auto inUse = InspectStateFile(path);
        ASSERT_TRUE(inUse) << inUse.error().Text();
        EXPECT_EQ(inUse->State, Status::InUse);
    }
    const std::string before = ReadBytes(path);
    auto ready = InspectStateFile(path);
    ASSERT_TRUE(ready) << ready.error().Text();
    EXPECT_EQ(ready->State, Status::Ready);
    EXPECT_EQ(ready->Summary.Path, path);
    EXPECT_EQ(ready->Summary.SchemaVersion, platform::kStateSchemaVersion);
    EXPECT_EQ(ready->Summary.CachedMessages, 1u);
    EXPECT_EQ(ready->Summary.RelaysWaiting, (Waiting{{"discord:main", 2}, {"telegram:-100", 1}}));
    EXPECT_EQ(ReadBytes(path), before);
    // The bridge opens it afterwards as ever.
    EXPECT_TRUE(StateStore::Open(path));
}

TEST(InspectStateFile, ReadsWhatACrashedBridgeLeftInItsWal) {
    TempFolder folder;
    const std::string path = folder.File("state.db");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto store = StateStore::Open(path);
        if (!store)
            ::_exit(2);
        fill(**store);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_GT(ReadBytes(path + "-wal").size(), 0u);
    const std::string before = ReadBytes(path);
    const std::string walBefore = ReadBytes(path + "-wal");

    auto inspection = InspectStateFile(path);
    ASSERT_TRUE(inspection) << inspection.error().Text();
    EXPECT_EQ(inspection->State, Status::Ready);
    EXPECT_EQ(inspection->Summary.RelaysWaiting,
              (Waiting{{"discord:main", 2}, {"telegram:-100", 1}}));
    EXPECT_EQ(ReadBytes(path), before);
    EXPECT_EQ(ReadBytes(path + "-wal"), walBefore);
}

TEST(InspectStateFile, RefusesWhatTheBridgeWouldRefuseInTheSameWords) {
    TempFolder folder;
    const std::string path = folder.File("state.db");
    WriteBytes(path, std::string(8192, 'x'));
    auto inspection = InspectStateFile(path);
    ASSERT_FALSE(inspection);
    EXPECT_EQ(inspection.error().Text(), "STATE_FILE " + path + ": not an SQLite database");
    auto opened = StateStore::Open(path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Text(), inspection.error().Text());

    // An empty file is one the bridge would take: version 0, nothing in it.
    const std::string empty = folder.File("empty.db");
    WriteBytes(empty, "");
    auto fresh = InspectStateFile(empty);
    ASSERT_TRUE(fresh) << fresh.error().Text();
    EXPECT_EQ(fresh->State, Status::Ready);
    EXPECT_EQ(fresh->Summary.SchemaVersion, 0);
    EXPECT_EQ(ReadBytes(empty), "");
}

TEST(InspectStateFile, RefusesAFileAnotherProgramHoldsInATransactionAsTheBridgeDoes) {
    struct Case {
        const char* name;
        const char* journal; // the file's journal mode while the other program holds it
    };
    const Case cases[] = {{"wal", "PRAGMA journal_mode = WAL"},
                          {"rollback journal", "PRAGMA journal_mode = DELETE"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string path = folder.File("state.db");
        {
            auto store = StateStore::Open(path);
            ASSERT_TRUE(store) << store.error().Text();
            fill(**store);
        }
        testsupport::RunSql(path, c.journal);
        const std::string before = ReadBytes(path);
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        auto inspection = InspectStateFile(path);
        auto opened = StateStore::Open(path);
        sqlite3_close(other);
        ASSERT_FALSE(inspection);
        EXPECT_EQ(inspection.error().Text(),
                  "STATE_FILE " + path + ": locked by another program: database is locked");
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().Text(), inspection.error().Text());
        EXPECT_EQ(ReadBytes(path), before);
    }
}

} // namespace
} // namespace velmora::platform
