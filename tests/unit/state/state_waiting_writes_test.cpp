#include "platform/state/state_store.h"

#include "tests/unit/state/state_test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
using testsupport::TempFolder;

OutboxRelay relay(const std::string& source) {
    OutboxRelay out;
    out.Destination = "main_channel";
    out.SourceKey = source;
    out.Nonce = "n-" + source;
    out.Payload = "p-" + source;
    return out;
}

// The writes that wait are never committed by the clock here: only by other writes.
StateOptions patient() {
    StateOptions options;
    options.WriteDelay = 24h;
    return options;
}

// Runs `work` on the file in a child process that then dies without closing anything, as a
// SIGKILL leaves it.
void crashAfter(const std::string& path, const std::function<bool(StateStore&)>& work) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto store = StateStore::Open(path, patient());
        ::_exit(store && work(**store) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

std::vector<std::string> waiting(StateStore& store) {
    std::vector<std::string> out;
    auto relays = store.Peek("main_channel", 100);
    EXPECT_TRUE(relays) << relays.error().Text();
    if (relays) {
        for (const auto& r : *relays)
            out.push_back(r.SourceKey);
    }
    return out;
}

TEST(StateStoreWaitingWrites, ACrashTakesBackOnlyTheWritesNoCommitCarried) {
    TempFolder folder;
    const std::string path = folder.File("state.db");
    crashAfter(path, [](StateStore& store) {
        std::vector<std::int64_t> sequences;
        for (const char* source : {"a", "b", "c"})
            sequences.push_back(store.Append(relay(source))->Sequence);
        store.RemoveSoon(sequences[0]);
        (void)store.NoteDiscordMessage("111", 500);
        // Carries the removal of "a" and the id noted, with its cached message.
        MessageToCache cached{-5, 7, {"cached", "ann", {}}};
        if (!store.Append(relay("d"), &cached))
            return false;
        // Noted in its relay's own commit.
        DiscordNote note{"222", 77};
        if (!store.Append(relay("ds:77"), nullptr, &note))
            return false;
        store.RemoveSoon(sequences[1]); // nothing carries this one
        (void)store.NoteDiscordMessage("111", 600);
        return true;
    });
    auto store = StateStore::Open(path, patient());
    ASSERT_TRUE(store) << store.error().Text();
    EXPECT_EQ(waiting(**store), (std::vector<std::string>{"b", "c", "d", "ds:77"}));
    EXPECT_EQ(*(*store)->NewestDiscordMessage("111"), 500u);
    EXPECT_EQ(*(*store)->NewestDiscordMessage("222"), 77u);
    auto message = (*store)->LookupMessage(-5, 7);
    ASSERT_TRUE(message && *message);
    EXPECT_EQ((*message)->Text, "cached");
}

TEST(StateStoreWaitingWrites, ARemovalAtOnceCommitsTheWaitingOnesWithIt) {
    TempFolder folder;
    const std::string path = folder.File("state.db");
    crashAfter(path, [](StateStore& store) {
        auto first = store.Append(relay("a"))->Sequence;
        auto second = store.Append(relay("b"))->Sequence;
        (void)store.Append(relay("c"));
        store.RemoveSoon(first);
        (void)store.NoteDiscordMessage("111", 42);
        auto removed = store.Remove(second);
        return removed && *removed;
    });
    auto store = StateStore::Open(path, patient());
    ASSERT_TRUE(store) << store.error().Text();
    EXPECT_EQ(waiting(**store), std::vector<std::string>{"c"});
    EXPECT_EQ(*(*store)->NewestDiscordMessage("111"), 42u);
    // Gone for good, not only hidden: the relays the crash left marked were removed at open.
    EXPECT_EQ((*store)->Summary()->RelaysWaiting,
              (std::vector<std::pair<std::string, std::size_t>>{{"main_channel", 1}}));
    EXPECT_TRUE((*store)->Append(relay("b"))->Added);
}

TEST(StateStoreWaitingWrites, ReadsAndAClosedStoreSeeThemAtOnce) {
    TempFolder folder;
    const std::string path = folder.File("state.db");
    {
        auto store = StateStore::Open(path, patient());
        ASSERT_TRUE(store) << store.error().Text();
        std::vector<std::int64_t> sequences;
        for (const char* source : {"a", "b", "c"})
            sequences.push_back((*store)->Append(relay(source))->Sequence);
        (*store)->RemoveSoon(sequences[1]);
        EXPECT_EQ(*(*store)->Count("main_channel"), 2u);
        EXPECT_EQ(waiting(**store), (std::vector<std::string>{"a", "c"}));
        // Peek after a sequence: the feed of a backlog goes on from where it was.
        auto after = (*store)->Peek("main_channel", 10, sequences[0]);
        ASSERT_TRUE(after);
        ASSERT_EQ(after->size(), 1u);
        EXPECT_EQ(after->front().SourceKey, "c");

        EXPECT_TRUE(*(*store)->NoteDiscordMessage("111", 900));
        EXPECT_FALSE(*(*store)->NoteDiscordMessage("111", 899));
        EXPECT_EQ(*(*store)->NewestDiscordMessage("111"), 900u);
        (*store)->RemoveSoon(sequences[2]);
        (void)(*store)->NoteDiscordMessage("111", 901);
    } // closing commits what waits
    auto store = StateStore::Open(path, patient());
    ASSERT_TRUE(store) << store.error().Text();
    EXPECT_EQ(waiting(**store), std::vector<std::string>{"a"});
    EXPECT_EQ(*(*store)->NewestDiscordMessage("111"), 901u);
}

// A full disk (a file size limit of nothing, with SIGXFSZ ignored) refuses a cached message and
// a removal; both wait in memory, and are on disk once a write succeeds (the next one, or the
// close at the latest), even when the process then dies.
TEST(StateStoreWaitingWrites, WhatAFullDiskRefusedIsWrittenOnceThereIsRoom) {
    struct Case {
        const char* name;
        bool nextWrite; // room again, then one more relay; else room again, then a clean close
        std::vector<std::string> waitingAfter;
    };
    const Case cases[] = {{"the next write carries them", true, {"tg:1:2"}},
                          {"the close commits them", false, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string path = folder.File("state.db");
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit normal{};
            ::getrlimit(RLIMIT_FSIZE, &normal);
            rlimit full = normal;
            full.rlim_cur = 0;
            {
                auto store = StateStore::Open(path, patient());
                if (!store)
                    ::_exit(2);
                auto appended = (*store)->Append(relay("tg:1:1"));
                if (!appended)
                    ::_exit(3);
                ::setrlimit(RLIMIT_FSIZE, &full);
                if (!(*store)->StoreMessage(1, 7, {"kept", "alice", {}}))
                    ::_exit(4); // the disk took it after all
                auto kept = (*store)->LookupMessage(1, 7);
                if (!kept || !*kept || (*kept)->Text != "kept")
                    ::_exit(5);
                if ((*store)->Remove(appended->Sequence))
                    ::_exit(6);
                ::setrlimit(RLIMIT_FSIZE, &normal);
                if (c.nextWrite) {
                    if (!(*store)->Append(relay("tg:1:2")))
                        ::_exit(7);
                    ::_exit(0); // dies without closing
                }
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        auto store = StateStore::Open(path, patient());
        ASSERT_TRUE(store) << store.error().Text();
        EXPECT_EQ(waiting(**store), c.waitingAfter);
        auto cached = (*store)->LookupMessage(1, 7);
        ASSERT_TRUE(cached);
        ASSERT_TRUE(cached->has_value());
        EXPECT_EQ((*cached)->Text, "kept");
    }
}

} // namespace
} // namespace velmora::platform
