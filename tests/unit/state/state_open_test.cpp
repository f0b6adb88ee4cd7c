#include "platform/state/state_schema.h"
#include "platform/state/state_store.h"

#include "tests/unit/state/state_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

namespace velmora::platform {
namespace {

using testsupport::ReadBytes;
using testsupport::RunSql;
using testsupport::TempFolder;
using testsupport::WriteBytes;

OutboxRelay relay(const std::string& source, std::string payload = "{}") {
    OutboxRelay out;
    out.Destination = "discord:main";
    out.SourceKey = source;
    out.Nonce = source;
    out.Payload = std::move(payload);
    return out;
}

// A Velmora file with a few hundred rows over several pages, closed cleanly.
void makeVelmoraFile(const std::string& path) {
    auto store = StateStore::Open(path);
    ASSERT_TRUE(store) << store.error().Text();
    for (int i = 0; i < 300; ++i) {
        ASSERT_FALSE((*store)->StoreMessage(1, i, {std::string(200, 'x'), "sender", {}}));
    }
}

std::vector<std::string> folderEntries(const TempFolder& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(StateStoreOpen, AFileThatIsNotOursToUseFailsAndIsLeftByteForByte) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        std::string why;
    };
    const Case cases[] = {
        {"text file",
         [](const std::string& path) {
             std::string text;
             for (int i = 0; i < 200; ++i)
                 text += "this is not a database\n";
             WriteBytes(path, text);
         },
         "not an SQLite database"},
        {"another program's database",
         [](const std::string& path) {
             RunSql(path, "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('keep me');");
         },
         "not a Velmora state database (it holds other tables: notes)"},
        {"another application id",
         [](const std::string& path) { RunSql(path, "PRAGMA application_id = 42;"); },
         "not a Velmora state database (its application id is 0x2a)"},
        {"a version without the mark",
         [](const std::string& path) { RunSql(path, "PRAGMA user_version = 3;"); },
         "not a Velmora state database (schema version 3 without Velmora's mark)"},
        {"newer schema",
         [](const std::string& path) {
             makeVelmoraFile(path);
             RunSql(path, "PRAGMA user_version = 99;");
         },
         "schema version 99 is newer than this build knows (5); run the newer build or move "
         "the file away"},
        {"marked, holding other tables",
         [](const std::string& path) {
             RunSql(path, "PRAGMA application_id = 1447841106; PRAGMA user_version = 2; "
                          "CREATE TABLE notes (body TEXT);");
         },
         "not a Velmora state database of schema version 2 (it has no table "},
        {"an older version lacking a column",
         [](const std::string& path) {
             makeVelmoraFile(path);
             RunSql(path, "PRAGMA user_version = 1; DROP TABLE message_copies; "
                          "DROP TABLE message_map; ALTER TABLE outbox DROP COLUMN attempts;");
         },
         "not a Velmora state database of schema version 1 (its table outbox has no column "
         "attempts)"},
        {"a table of its own beside ours",
         [](const std::string& path) {
             makeVelmoraFile(path);
             RunSql(path, "CREATE TABLE notes (body TEXT);");
         },
         "not a Velmora state database of schema version 5 (it holds another table: notes)"},
        {"corrupt page",
         [](const std::string& path) {
             makeVelmoraFile(path);
             std::string bytes = ReadBytes(path);
             ASSERT_GT(bytes.size(), 4u * 4096);
             for (std::size_t i = 2 * 4096; i < 4 * 4096; ++i)
                 bytes[i] = static_cast<char>(0xA5);
             WriteBytes(path, bytes);
         },
         "corrupt: "},
        {"truncated",
         [](const std::string& path) {
             makeVelmoraFile(path);
             std::string bytes = ReadBytes(path);
             WriteBytes(path, bytes.substr(0, bytes.size() / 2));
         },
         "corrupt: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string path = folder.File("state.db");
        c.make(path);
        const std::string before = ReadBytes(path);
        const auto entriesBefore = folderEntries(folder);
        auto store = StateStore::Open(path);
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().Text().rfind("STATE_FILE " + path + ": " + c.why, 0), 0u)
            << store.error().Text();
        EXPECT_EQ(ReadBytes(path), before);
        // Nothing new beside it but the lock and, for a file in WAL mode, SQLite's empty WAL
        // and its index, which reading makes.
        std::set<std::string> expected(entriesBefore.begin(), entriesBefore.end());
        expected.insert("state.db.lock");
        for (const auto& name : folderEntries(folder)) {
            if (name == "state.db-wal" || name == "state.db-shm")
                EXPECT_EQ(name == "state.db-wal" ? ReadBytes(folder.File(name)).size() : 0u, 0u);
            else
                EXPECT_TRUE(expected.count(name)) << name;
        }
    }
}

TEST(StateStoreOpen, PlacesThatCannotHoldTheFileFailWithoutCreatingAnything) {
    TempFolder folder;
    const std::string missing = folder.File("no-such-folder/state.db");
    auto store = StateStore::Open(missing);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().Text(), "STATE_FILE " + missing + ": its folder " +
                                        folder.File("no-such-folder") + " does not exist");
    EXPECT_TRUE(folderEntries(folder).empty());

    const std::string directory = folder.File("a-folder");
    std::filesystem::create_directory(directory);
    store = StateStore::Open(directory);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().Text(), "STATE_FILE " + directory + ": is a folder, not a file");
}

TEST(StateStoreOpen, ASecondOpenerFailsAtOnceWhileTheFirstHoldsTheFile) {
    TempFolder folder;
    const std::string path = folder.File("state.db");
    auto first = StateStore::Open(path);
    ASSERT_TRUE(first) << first.error().Text();
    ASSERT_TRUE((*first)->Append(relay("tg:1:1")));
    const std::string before = ReadBytes(path);
    const std::string walBefore = ReadBytes(path + "-wal");

    auto second = StateStore::Open(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Text(), "STATE_FILE " + path + ": in use by another running bridge (" +
                                         path + ".lock is locked)");
    EXPECT_EQ(ReadBytes(path), before);
    EXPECT_EQ(ReadBytes(path + "-wal"), walBefore);

    // From another process too, and the lock goes with its holder.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(StateStore::Open(path) ? 0 : 3);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 3);
    first->reset();
    auto third = StateStore::Open(path);
    ASSERT_TRUE(third) << third.error().Text();
    EXPECT_EQ(*(*third)->Count("discord:main"), 1u);
}

// Runs body in a child process as an unprivileged user (when the tests run as root, who may
// write anything), and hands back what it wrote to the pipe and its exit status.
std::pair<std::string, int> runUnprivileged(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0)
        return {"pipe failed", -1};
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(2);
        const std::string out = body();
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(StateStoreOpen, AFileOrFolderThatCannotBeWrittenFailsAndIsLeftAsItWas) {
    TempFolder folder;
    ASSERT_EQ(::chmod(folder.Path().c_str(), 0755), 0);
    const std::string path = folder.File("state.db");
    makeVelmoraFile(path);
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    ASSERT_EQ(::chmod((path + ".lock").c_str(), 0666), 0);
    const std::string before = ReadBytes(path);

    auto [readOnlyFile, status] = runUnprivileged([&] {
        auto store = StateStore::Open(path);
        return store ? std::string("opened") : store.error().Text();
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(readOnlyFile,
              "STATE_FILE " + path + ": cannot be written: the file is read-only for this user");
    EXPECT_EQ(ReadBytes(path), before);

    // A folder where the lock (and SQLite's WAL) cannot be made.
    ASSERT_EQ(::chmod(folder.Path().c_str(), 0555), 0);
    const std::string fresh = folder.File("fresh.db");
    auto [readOnlyFolder, status2] = runUnprivileged([&] {
        auto store = StateStore::Open(fresh);
        return store ? std::string("opened") : store.error().Text();
    });
    ASSERT_EQ(status2, 0);
    EXPECT_EQ(readOnlyFolder.rfind("STATE_FILE " + fresh + ": cannot be written: lock file ", 0),
              0u)
        << readOnlyFolder;
    EXPECT_FALSE(std::filesystem::exists(fresh));
    ASSERT_EQ(::chmod(folder.Path().c_str(), 0700), 0);
}

TEST(StateStoreOpen, AFileReadableByOthersIsMadePrivateOrRefused) {
    TempFolder folder;
    const std::string path = folder.File("state.db");
    makeVelmoraFile(path);
    for (const char* suffix : {"", ".lock"})
        ASSERT_EQ(::chmod((path + suffix).c_str(), 0644), 0);
    {
        auto store = StateStore::Open(path);
        ASSERT_TRUE(store) << store.error().Text();
        for (const char* suffix : {"", "-wal", ".lock"}) {
            struct stat info {};
            ASSERT_EQ(::stat((path + suffix).c_str(), &info), 0) << suffix;
            EXPECT_EQ(info.st_mode & 07777, 0600u) << suffix;
        }
    }

    // Another user's file, which this one may write but not make private.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a file of another user";
    ASSERT_EQ(::chmod(folder.Path().c_str(), 0777), 0);
    for (const char* suffix : {"", ".lock"})
        ASSERT_EQ(::chmod((path + suffix).c_str(), 0666), 0);
    const std::string before = ReadBytes(path);
    auto [refused, status] = runUnprivileged([&] {
        auto store = StateStore::Open(path);
        return store ? std::string("opened") : store.error().Text();
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(refused, "STATE_FILE " + path + ": " + path +
                           " is readable by others (mode 0666) and cannot be made private: "
                           "Operation not permitted");
    EXPECT_EQ(ReadBytes(path), before);
}

TEST(StateStoreOpen, AWriterKilledMidWayLeavesEveryCommittedRow) {
    TempFolder folder;
    const std::string path = folder.File("state.db");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        auto store = StateStore::Open(path);
        if (!store)
            ::_exit(2);
        for (std::int32_t i = 0;; ++i) {
            if (!(*store)->Append(relay("tg:1:" + std::to_string(i), std::string(500, 'p'))) ||
                (*store)->StoreMessage(1, i, {"text", "s", {"u"}}))
                ::_exit(3);
            // Reported only once both are committed.
            if (::write(fds[1], &i, sizeof(i)) != sizeof(i))
                ::_exit(4);
        }
    }
    ::close(fds[1]);
    std::int32_t reported = -1;
    while (reported < 400) {
        ASSERT_EQ(::read(fds[0], &reported, sizeof(reported)), sizeof(reported));
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    for (std::int32_t n; ::read(fds[0], &n, sizeof(n)) == sizeof(n);)
        reported = n;
    ::close(fds[0]);

    auto store = StateStore::Open(path);
    ASSERT_TRUE(store) << store.error().Text();
    auto relays = (*store)->Peek("discord:main", 1'000'000);
    ASSERT_TRUE(relays);
    ASSERT_GE(relays->size(), static_cast<std::size_t>(reported) + 1);
    for (std::int32_t i = 0; i <= reported; ++i) {
        EXPECT_EQ((*relays)[static_cast<std::size_t>(i)].SourceKey, "tg:1:" + std::to_string(i));
        EXPECT_TRUE((*store)->LookupMessage(1, i)->has_value()) << i;
    }
}

TEST(StateStoreOpen, AFullDiskFailsTheWriteAndKeepsWhatWasStored) {
    TempFolder folder;
    const std::string path = folder.File("state.db");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        // A file size limit stands in for a full disk: writes past it fail with EFBIG.
        ::signal(SIGXFSZ, SIG_IGN);
        std::string out;
        {
            auto store = StateStore::Open(path);
            if (!store)
                ::_exit(2);
            for (int i = 0; i < 20; ++i) {
                if (!(*store)->Append(relay("tg:1:" + std::to_string(i))))
                    ::_exit(3);
            }
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            rlimit small = limit;
            small.rlim_cur = 256 * 1024;
            ::setrlimit(RLIMIT_FSIZE, &small);
            int stored = 20;
            Error failure;
            for (; stored < 200; ++stored) {
                auto appended = (*store)->Append(
                    relay("tg:1:" + std::to_string(stored), std::string(20000, 'z')));
                if (!appended) {
                    failure = appended.error();
                    break;
                }
            }
            out = std::to_string(stored) + "\n" + failure.Text() + "\n";
            // The store goes on: reads work, and a write works once there is room again.
            out += std::to_string(*(*store)->Count("discord:main")) + "\n";
            ::setrlimit(RLIMIT_FSIZE, &limit);
            out += (*store)->Append(relay("tg:1:after")) ? "appended" : "failed";
        }
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[1024];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::istringstream lines(out);
    std::string storedText, failure, countText, after;
    std::getline(lines, storedText);
    std::getline(lines, failure);
    std::getline(lines, countText);
    std::getline(lines, after);
    const int stored = std::stoi(storedText);
    ASSERT_LT(stored, 200) << "the limit was never met";
    EXPECT_EQ(failure.rfind("cannot queue relay tg:1:" + storedText + " for discord:main: ", 0), 0u)
        << failure;
    // SQLite says "database or disk is full" for ENOSPC, "disk I/O error" for EFBIG.
    EXPECT_TRUE(failure.find("database or disk is full") != std::string::npos ||
                failure.find("disk I/O error") != std::string::npos)
        << failure;
    EXPECT_EQ(countText, storedText);
    EXPECT_EQ(after, "appended");

    auto store = StateStore::Open(path);
    ASSERT_TRUE(store) << store.error().Text();
    auto relays = (*store)->Peek("discord:main", 1000);
    ASSERT_TRUE(relays);
    ASSERT_EQ(relays->size(), static_cast<std::size_t>(stored) + 1);
    for (int i = 0; i < stored; ++i)
        EXPECT_EQ((*relays)[static_cast<std::size_t>(i)].SourceKey, "tg:1:" + std::to_string(i));
    EXPECT_EQ(relays->back().SourceKey, "tg:1:after");
}

TEST(ClassifyStateFile, DecidesFromTheHeaderAndTables) {
    struct Case {
        StateFileFacts facts;
        int from; // -1: refused
    };
    const Case cases[] = {
        {{0, 0, {}}, 0},
        {{kStateApplicationId, 1, {"message_cache", "outbox"}}, 1},
        {{kStateApplicationId, 0, {}}, -1},
        {{kStateApplicationId, kStateSchemaVersion + 1, {}}, -1},
        {{0, 0, {"t"}}, -1},
        {{7, 1, {}}, -1},
    };
    for (const Case& c : cases) {
        auto from = ClassifyStateFile(c.facts);
        EXPECT_EQ(from ? *from : -1, c.from) << c.facts.ApplicationId << " " << c.facts.UserVersion;
    }
}

} // namespace
} // namespace velmora::platform
