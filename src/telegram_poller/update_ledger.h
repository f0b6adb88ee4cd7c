#pragma once

#include "platform/telegram/telegram_types.h"
#include "src/delivery/relay_ticket.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmora {

// The one place that decides when a Telegram update is confirmed. An update is taken in once
// (duplicates are known by their id together with what they carry, from a bounded set of recent
// ids, not by order: a Bot API server started afresh numbers its updates from 1 again), and is
// confirmed (the getUpdates offset moved past it) only once every relay it caused was delivered
// or logged as lost. The offset never moves backwards and never overflows. Safe for concurrent
// use: the poller takes updates in, the outboxes finish them.
// What an update carries, as UpdateLedger::Admit tells updates apart: its kind with the chat and
// message (and a reaction change's date). Pure.
std::string UpdateContent(const platform::telegramRawUpdate& update);

class UpdateLedger {
public:
    static constexpr std::size_t kRemembered = 10000;

    explicit UpdateLedger(std::size_t remembered = kRemembered);

    enum class Seen {
        New,         // taken in now
        Unconfirmed, // taken in before and not yet confirmed: handed out again, as getUpdates does
        Duplicate,   // handled and confirmed already, yet handed out again
    };
    // Looks the id up; a new one is recorded as taken in, and stays unfinished until the ticket
    // it gets (Ticket) ends. `what` names what the update carries (see UpdateContent): an id
    // seen with other content is a new update under a reused id. Empty: the id alone decides.
    Seen Admit(std::int64_t id, std::string_view what = {});
    // The ticket of an update just admitted: when its last copy goes, the update is finished.
    RelayTicketPtr Ticket(std::int64_t id);

    // The getUpdates "offset" to send (0 to leave it out): the oldest update not yet finished,
    // or one past the newest when all are; never below one sent before, never negative, and at
    // the largest id that id itself, since nothing lies past it.
    std::int64_t NextOffset() const;
    // A getUpdates with this offset was answered: Telegram forgot every update below it.
    void Sent(std::int64_t offset);
    // Whether updates taken in wait for their relays.
    bool Waiting() const;
    // Waits until no update waits for its relays, the timeout passes or a stop is asked for.
    void WaitUntilDone(std::stop_token stop, std::chrono::milliseconds timeout);

private:
    void finish(std::int64_t id, bool finished);
    void remember(std::int64_t id, std::string_view what);
    std::int64_t nextOffsetLocked() const;

    const std::size_t remembered_;
    mutable std::mutex mu_;
    std::condition_variable_any progress_;
    // Taken in, relays not all done (or abandoned); an id reused meanwhile is in twice.
    std::multiset<std::int64_t> waiting_;
    std::unordered_map<std::int64_t, std::string> recent_; // id: what it carried
    std::deque<std::int64_t> recentOrder_;
    bool anyTaken_ = false;
    std::int64_t newest_ = 0; // valid when anyTaken_
    std::int64_t sent_ = 0;   // the highest offset sent and answered
};

} // namespace velmora
