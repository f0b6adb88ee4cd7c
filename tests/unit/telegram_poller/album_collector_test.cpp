#include "src/telegram_poller/album_collector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// One step of a script: at a moment, something reaches the collector; what it lets go then.
struct Step {
    std::chrono::milliseconds At;
    enum { Take, Touch, Due, CloseAll } Op;
    std::int64_t Chat = 0;
    const char* Group = ""; // Take: the message's media_group_id, "" for none
    std::int64_t ID = 0;    // Take: the message's id
    // What goes on, in order: a message as its id, an album as its ids joined with "+".
    const char* Out = "";
};

struct Case {
    const char* Name;
    std::vector<Step> Steps;
};

std::string shown(const std::vector<AlbumCollector::Ready>& ready) {
    std::string out;
    for (const AlbumCollector::Ready& next : ready) {
        if (!out.empty())
            out += " ";
        if (next.Message.AlbumMessageIDs.empty()) {
            out += std::to_string(next.Message.MessageID);
            continue;
        }
        std::string ids;
        for (std::int64_t id : next.Message.AlbumMessageIDs)
            ids += (ids.empty() ? "" : "+") + std::to_string(id);
        out += ids;
    }
    return out;
}

const Case kCases[] = {
    {"members 0.2 s apart wait for the window after the last",
     {{0ms, Step::Take, -1, "g", 1},
      {200ms, Step::Take, -1, "g", 2},
      {400ms, Step::Take, -1, "g", 3},
      {1399ms, Step::Due},
      {1400ms, Step::Due, 0, "", 0, "1+2+3"}}},
    {"a member a whole window after the one before starts another album",
     {{0ms, Step::Take, -1, "g", 1},
      {999ms, Step::Take, -1, "g", 2},
      {1999ms, Step::Take, -1, "g", 3, "1+2"},
      {3000ms, Step::Due, 0, "", 0, "3"}}},
    {"the tenth member closes the album at once, the eleventh opens the next",
     {{0ms, Step::Take, -1, "g", 1},
      {10ms, Step::Take, -1, "g", 2},
      {20ms, Step::Take, -1, "g", 3},
      {30ms, Step::Take, -1, "g", 4},
      {40ms, Step::Take, -1, "g", 5},
      {50ms, Step::Take, -1, "g", 6},
      {60ms, Step::Take, -1, "g", 7},
      {70ms, Step::Take, -1, "g", 8},
      {80ms, Step::Take, -1, "g", 9},
      {90ms, Step::Take, -1, "g", 10, "1+2+3+4+5+6+7+8+9+10"},
      {100ms, Step::Take, -1, "g", 11},
      {100ms, Step::CloseAll, 0, "", 0, "11"}}},
    {"another group id in the chat closes the open album",
     {{0ms, Step::Take, -1, "g", 1},
      {100ms, Step::Take, -1, "g", 2},
      {200ms, Step::Take, -1, "h", 3, "1+2"},
      {300ms, Step::Take, -1, "h", 4},
      {1300ms, Step::Due, 0, "", 0, "3+4"}}},
    {"a message of the chat closes its album and follows it",
     {{0ms, Step::Take, -1, "g", 1},
      {100ms, Step::Take, -1, "g", 2},
      {200ms, Step::Take, -1, "", 3, "1+2 3"}}},
    {"chats are gathered apart, each in its own window",
     {{0ms, Step::Take, -1, "g", 1},
      {100ms, Step::Take, -2, "g", 10},
      {200ms, Step::Take, -1, "g", 2},
      {300ms, Step::Take, -2, "", 11, "10 11"},
      {500ms, Step::Take, -2, "g", 12},
      {1200ms, Step::Due, 0, "", 0, "1+2"},
      {1500ms, Step::Take, -2, "", 13, "12 13"}}},
    {"an album whose window passed goes before what comes next",
     {{0ms, Step::Take, -1, "g", 1},
      {100ms, Step::Take, -1, "g", 2},
      {5000ms, Step::Take, -2, "", 20, "1+2 20"}}},
    {"an edit or reaction of the chat closes its album, of another chat not",
     {{0ms, Step::Take, -1, "g", 1},
      {100ms, Step::Take, -1, "g", 2},
      {200ms, Step::Touch, -2},
      {300ms, Step::Touch, -1, "", 0, "1+2"}}},
    {"a stop closes every open album",
     {{0ms, Step::Take, -1, "g", 1},
      {100ms, Step::Take, -2, "k", 5},
      {150ms, Step::Take, -2, "k", 6},
      {200ms, Step::Take, -1, "g", 2},
      {300ms, Step::CloseAll, 0, "", 0, "1+2 5+6"},
      {5000ms, Step::Due}}},
};

TEST(AlbumCollectorTest, GathersAlbumsByChatGroupWindowAndLimit) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.Name);
        std::chrono::steady_clock::time_point now{};
        AlbumCollector collector([&now] { return now; });
        for (const Step& step : c.Steps) {
            now = std::chrono::steady_clock::time_point{} + step.At;
            std::vector<AlbumCollector::Ready> out;
            switch (step.Op) {
            case Step::Take: {
                TelegramIncoming message;
                message.ChatID = step.Chat;
                message.MessageID = step.ID;
                message.MediaGroupID = step.Group;
                out = collector.Take(std::move(message), nullptr);
                break;
            }
            case Step::Touch:
                out = collector.Touch(step.Chat);
                break;
            case Step::Due:
                out = collector.Due();
                break;
            case Step::CloseAll:
                out = collector.CloseAll();
                break;
            }
            EXPECT_EQ(shown(out), step.Out) << "at " << step.At.count() << " ms";
        }
    }
}

TEST(AlbumCollectorTest, NextDueIsTheFirstOpenWindowsEnd) {
    std::chrono::steady_clock::time_point now{};
    AlbumCollector collector([&now] { return now; });
    EXPECT_FALSE(collector.NextDue());
    TelegramIncoming member;
    member.ChatID = -1;
    member.MediaGroupID = "g";
    (void)collector.Take(member, nullptr);
    now += 300ms;
    member.ChatID = -2;
    (void)collector.Take(member, nullptr);
    EXPECT_EQ(collector.NextDue(), std::chrono::steady_clock::time_point{} + 1s);
    (void)collector.Touch(-1);
    EXPECT_EQ(collector.NextDue(), std::chrono::steady_clock::time_point{} + 1300ms);
}

// An album holds its members' updates until its relay is done with; a stop that gives up on
// it leaves every one of them unconfirmed.
TEST(AlbumCollectorTest, TheAlbumsTicketHoldsEveryMembersUpdate) {
    for (const bool abandoned : {false, true}) {
        SCOPED_TRACE(abandoned ? "abandoned" : "delivered");
        std::vector<std::string> ended;
        auto ticket = [&ended](const char* name) {
            return std::make_shared<RelayTicket>([&ended, name](bool finished) {
                ended.push_back(std::string(name) + (finished ? " finished" : " abandoned"));
            });
        };
        AlbumCollector collector;
        TelegramIncoming member;
        member.MediaGroupID = "g";
        (void)collector.Take(member, ticket("first"));
        (void)collector.Take(member, ticket("second"));
        std::vector<AlbumCollector::Ready> out = collector.CloseAll();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_TRUE(ended.empty()); // held by the album's ticket alone now
        if (abandoned)
            out.front().Ticket->Abandon();
        out.clear();
        const char* how = abandoned ? " abandoned" : " finished";
        EXPECT_EQ(ended, (std::vector<std::string>{std::string("first") + how,
                                                   std::string("second") + how}));
    }
}

TEST(AlbumCollectorTest, MergedAlbumKeepsTheFirstsIdsCaptionsInOrderAndEveryFile) {
    auto member = [](std::int64_t id, const char* caption, const char* file) {
        TelegramIncoming m;
        m.ChatID = -7;
        m.MessageID = id;
        m.UpdateID = 100 + id;
        m.Sender = "Ann ann";
        m.MediaGroupID = "g";
        m.Text = caption;
        m.Media.push_back(MediaItem{"", "photo", "", std::nullopt, "", file, id});
        return m;
    };
    std::vector<TelegramIncoming> members{member(4, "", "A"), member(5, "first words", "B"),
                                          member(6, "", "C"), member(7, "more", "D")};
    members[2].Reply = ReplyQuote{"tg:-7:1", "Bob", "hi"};
    const TelegramIncoming album = MergeAlbum(members);
    EXPECT_EQ(album.MessageID, 4);
    EXPECT_EQ(album.UpdateID, 104);
    EXPECT_EQ(album.ChatID, -7);
    EXPECT_EQ(album.Text, "first words\nmore");
    EXPECT_EQ(album.AlbumMessageIDs, (std::vector<std::int64_t>{4, 5, 6, 7}));
    std::string files;
    for (const MediaItem& item : album.Media)
        files += item.FileID;
    EXPECT_EQ(files, "ABCD");
    ASSERT_TRUE(album.Reply);
    EXPECT_EQ(album.Reply->Key, "tg:-7:1");

    // A member alone is a message as any other, its caption its text.
    const TelegramIncoming alone = MergeAlbum({member(9, "only", "E")});
    EXPECT_TRUE(alone.AlbumMessageIDs.empty());
    EXPECT_EQ(alone.Text, "only");
    EXPECT_EQ(alone.Media.size(), 1u);
}

} // namespace
} // namespace velmora
