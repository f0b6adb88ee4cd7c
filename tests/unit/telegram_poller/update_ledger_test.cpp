#include "src/telegram_poller/update_ledger.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace velmora {
namespace {

using Seen = UpdateLedger::Seen;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(UpdateLedgerTest, ConfirmsOnlyWhatFinishedBeforeTheOldestWaiting) {
    UpdateLedger ledger;
    EXPECT_EQ(ledger.NextOffset(), 0); // the first poll sends none
    ASSERT_EQ(ledger.Admit(10), Seen::New);
    auto first = ledger.Ticket(10);
    ASSERT_EQ(ledger.Admit(11), Seen::New);
    auto second = ledger.Ticket(11);
    EXPECT_EQ(ledger.NextOffset(), 10);
    ledger.Sent(10);

    // Handed out again while they wait: recognised, not taken in twice.
    EXPECT_EQ(ledger.Admit(10), Seen::Unconfirmed);
    EXPECT_EQ(ledger.Admit(11), Seen::Unconfirmed);

    second.reset(); // 11 is done, 10 still waits
    EXPECT_EQ(ledger.NextOffset(), 10);
    EXPECT_EQ(ledger.Admit(11), Seen::Unconfirmed);
    first.reset();
    EXPECT_FALSE(ledger.Waiting());
    EXPECT_EQ(ledger.NextOffset(), 12);
    ledger.Sent(12);
    // Telegram forgot them; handed out once more they are duplicates.
    EXPECT_EQ(ledger.Admit(10), Seen::Duplicate);
}

TEST(UpdateLedgerTest, AReusedIdWithOtherContentIsANewUpdate) {
    struct Case {
        const char* name;
        std::string first, again;
        Seen seen;
    };
    const Case cases[] = {
        {"the same message again", "message:-100:41", "message:-100:41", Seen::Duplicate},
        // A Bot API server started afresh numbers its updates from 1 again.
        {"another message", "message:-100:41", "message:-100:42", Seen::New},
        {"another kind", "message:-100:41", "edited_message:-100:41", Seen::New},
        {"a reaction at another time", "message_reaction:-100:41:1700000000",
         "message_reaction:-100:41:1700000005", Seen::New},
        // Nothing known of one of them (it did not decode): the id alone decides.
        {"content unknown now", "message:-100:41", "", Seen::Duplicate},
        {"content unknown before", "", "message:-100:41", Seen::Duplicate},
    };
    for (const Case& c : cases) {
        UpdateLedger ledger;
        ASSERT_EQ(ledger.Admit(1, c.first), Seen::New) << c.name;
        ledger.Ticket(1).reset();
        ledger.Sent(ledger.NextOffset());
        EXPECT_EQ(ledger.Admit(1, c.again), c.seen) << c.name;
        if (c.seen != Seen::New)
            continue;
        // Taken in under the same id, it is confirmed on its own.
        auto ticket = ledger.Ticket(1);
        EXPECT_TRUE(ledger.Waiting()) << c.name;
        ticket.reset();
        EXPECT_FALSE(ledger.Waiting()) << c.name;
        EXPECT_EQ(ledger.Admit(1, c.again), Seen::Duplicate) << c.name;
    }
}

TEST(UpdateLedgerTest, EveryRelayOfAnUpdateMustEndBeforeItIsConfirmed) {
    UpdateLedger ledger;
    ASSERT_EQ(ledger.Admit(5), Seen::New);
    auto ticket = ledger.Ticket(5);
    auto notice = ticket;    // the reaction notice's relay
    auto duplicate = ticket; // the duplicate's
    ticket.reset();
    notice.reset();
    EXPECT_EQ(ledger.NextOffset(), 5);
    duplicate.reset();
    EXPECT_EQ(ledger.NextOffset(), 6);
}

TEST(UpdateLedgerTest, AnAbandonedRelayLeavesItsUpdateUnconfirmed) {
    UpdateLedger ledger;
    ASSERT_EQ(ledger.Admit(7), Seen::New);
    auto ticket = ledger.Ticket(7);
    ticket->Abandon();
    ticket.reset();
    EXPECT_TRUE(ledger.Waiting());
    EXPECT_EQ(ledger.NextOffset(), 7);
}

TEST(UpdateLedgerTest, DuplicatesAreKnownByIdNotByOrder) {
    UpdateLedger ledger(3);
    ASSERT_EQ(ledger.Admit(2000), Seen::New);
    ledger.Ticket(2000).reset();
    // Lower and never seen (ids chosen at random after a quiet week): new.
    ASSERT_EQ(ledger.Admit(1990), Seen::New);
    ledger.Ticket(1990).reset();
    // The offset never moves backwards.
    EXPECT_EQ(ledger.NextOffset(), 2001);
    ledger.Sent(2001);
    EXPECT_EQ(ledger.Admit(1990), Seen::Duplicate);
    // The set is bounded: the oldest is forgotten first.
    for (std::int64_t id : {1, 2, 3}) {
        ASSERT_EQ(ledger.Admit(id), Seen::New);
        ledger.Ticket(id).reset();
    }
    EXPECT_EQ(ledger.Admit(2000), Seen::New);
    EXPECT_EQ(ledger.NextOffset(), 2001);
}

TEST(UpdateLedgerTest, OffsetAtTheEdgesOfTheIdRange) {
    struct Case {
        std::int64_t id;
        std::int64_t offset;
    };
    const Case cases[] = {
        {kMax, kMax}, // nothing lies past it: it is asked for, not overflowed
        {kMax - 1, kMax},
        {-1, 0}, // a negative offset would ask for the queue's tail
        {std::numeric_limits<std::int64_t>::min(), 0},
        {0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        UpdateLedger ledger;
        ASSERT_EQ(ledger.Admit(c.id), Seen::New);
        ledger.Ticket(c.id).reset();
        EXPECT_EQ(ledger.NextOffset(), c.offset);
        ledger.Sent(c.offset);
        // Handed out again and not confirmable: a duplicate, not relayed twice.
        EXPECT_NE(ledger.Admit(c.id), Seen::New);
    }
}

} // namespace
} // namespace velmora
