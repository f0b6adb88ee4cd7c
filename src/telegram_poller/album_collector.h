#pragma once

#include "src/delivery/conversation.h"
#include "src/delivery/relay_ticket.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace velmora {

// Gathers an album (Telegram messages of one media_group_id, each arriving within kWindow of
// the one before, at most kMaxMembers) into one message, so that it goes as one post. An album
// being gathered holds its members' tickets, so their updates are not confirmed before its
// relay is. Order within a chat is kept: anything else of the chat (another message, an edit, a
// reaction) closes the chat's open album first, so nothing of the chat overtakes it. Chats are
// gathered apart. Used by the poller's thread alone; not safe for concurrent use.
class AlbumCollector {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kWindow{1};
    static constexpr std::size_t kMaxMembers = 10;

    explicit AlbumCollector(Clock clock = std::chrono::steady_clock::now);

    // What goes on to the router, in order: a message as it came, or an album gathered.
    struct Ready {
        TelegramIncoming Message;
        RelayTicketPtr Ticket; // holds every member's update
    };

    // A new message of its chat. One with a MediaGroupID joins (or opens) the chat's album;
    // any other closes the chat's album and follows it. Albums whose window passed come first.
    std::vector<Ready> Take(TelegramIncoming message, RelayTicketPtr ticket);
    // Something else of the chat is handed on now: its open album closes first.
    std::vector<Ready> Touch(std::int64_t chatID);
    // The albums whose window passed.
    std::vector<Ready> Due();
    // Every open album (a stop).
    std::vector<Ready> CloseAll();
    // When the first open album's window ends; nothing while none is open.
    std::optional<std::chrono::steady_clock::time_point> NextDue() const;

private:
    struct Open {
        std::int64_t ChatID = 0;
        std::string Group;
        std::vector<TelegramIncoming> Members;
        std::vector<RelayTicketPtr> Tickets;
        std::chrono::steady_clock::time_point Last; // the latest member's arrival
    };
    void closeAt(std::size_t index, std::vector<Ready>& out);
    void closeChat(std::int64_t chatID, std::vector<Ready>& out);

    Clock clock_;
    std::vector<Open> open_; // at most one per chat, oldest first
};

// The members as one message: the first member's ids, sender and reply; the captions that are
// not empty, one per line; every member's files in order. Pure.
TelegramIncoming MergeAlbum(const std::vector<TelegramIncoming>& members);

// One ticket standing for several: when it ends, they end; abandoned, it abandons them all.
RelayTicketPtr JoinTickets(std::vector<RelayTicketPtr> tickets);

} // namespace velmora
