#include "src/telegram_poller/update_ledger.h"

#include <gtest/gtest.h>

#include <limits>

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
