#pragma once

#include "platform/base/result.h"
#include "platform/state/secret_codec.h"
#include "platform/state/state_lock.h"
#include "platform/state/state_summary.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora::platform {

class SqliteConnection;
class SqliteStatement;

// A Telegram message as the cache keeps it for a later trigger reaction.
// Fields in the order of the router's cache item, so either initialises the same way.
struct CachedMessage {
    std::string Text;
    std::string Sender;
    std::vector<std::string> Media; // file-download URLs, in payload order
    std::string OtherText{};        // the text in its other form; empty: none
};

// One relay waiting in a destination's outbox. Payload is the caller's own serialisation of
// the relay; the store never reads it.
struct OutboxRelay {
    // Given by Append: the order of receipt. Never used twice while the store is open; after a
    // restart only the sequences of relays removed before it may come again.
    std::int64_t Sequence = 0;
    // The outbox's name: "main_channel", "reaction_channel" or "telegram_chat" for the one
    // pair, "discord:<channel>" or "telegram:<chat>" for a route's.
    std::string Destination;
    std::string SourceKey; // the relay's identity, e.g. "tg:<chat>:<message>", "ds:<id>"
    std::string Nonce;     // the Discord nonce its posts carry (empty towards Telegram)
    std::string Payload;
    // When the relay was taken in; left at the epoch, Append puts the store's clock's time.
    std::chrono::system_clock::time_point ReceivedAt;
    int Attempts = 0;
    // How many of its pieces (posts, files) were delivered: a relay read back goes on with the
    // next one (see RecordPieces).
    std::size_t PiecesDelivered = 0;
};

// A Telegram message to cache in the same commit as its relay.
struct MessageToCache {
    std::int64_t ChatID = 0;
    std::int64_t MessageID = 0;
    CachedMessage Message;
};

// A Discord message noted as taken in (see NoteDiscordMessage) in the same commit as its relay.
struct DiscordNote {
    std::string ChannelID;
    std::uint64_t MessageID = 0;
};

struct OutboxAppended {
    std::int64_t Sequence = 0;
    bool Added = false; // false: the source key was already queued for that destination
};

struct StateOptions {
    // Rows of the message cache; past it the oldest stored is removed. Applied at open too.
    std::size_t MessageCacheLimit = 10'000;
    // Written as markers, never in the clear (see SecretCodec): the bot tokens.
    std::vector<std::string> Secrets;
    // Wall clock for the times relays were received: they must mean the same after a restart.
    std::function<std::chrono::system_clock::time_point()> Now;
    // The longest a write that may wait (RemoveSoon, NoteDiscordMessage) stays uncommitted
    // when no other write carries it.
    std::chrono::milliseconds WriteDelay{200};
};

// The bridge's durable state in one SQLite file (WAL, synchronous=NORMAL: a commit survives a
// crash of the process; a power loss may take the last ones back): the message cache, the
// outboxes and the newest Discord message taken in per channel. Every write is committed
// before the call returns, but for those that may wait (RemoveSoon, NoteDiscordMessage): they
// ride with the next commit, or are committed by a thread of the store's at most WriteDelay
// later (or by Flush, or the destructor), so a burst costs one commit per relay rather than
// three; a crash may take back only those. Reads see them at once. A failed write (a full
// disk) returns its error and leaves what was stored before as it was; a refused cache entry
// or removal waits in memory with those writes. Safe for concurrent use: one mutex over one
// connection.
class StateStore {
public:
    // Opens or creates the file and holds it for the life of the object (see StateLock). The
    // folder must exist; a missing file is created with mode 0600. A file that is not a Velmora
    // state database, is of a newer schema, is corrupt, is in use by another bridge or cannot
    // be written fails with "STATE_FILE <path>: <why>" (start-up's configuration error text
    // follows "Ошибка конфигурации: "), and is left byte for byte as it was.
    static Result<std::unique_ptr<StateStore>> Open(const std::string& path,
                                                    StateOptions options = {});
    ~StateStore();
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    const std::string& Path() const { return path_; }

    // The message cache, keyed by chat and message. Storing a key again replaces the message
    // and makes it the newest. A message the file refuses (a full disk) is returned as the
    // error and kept in memory, found by LookupMessage, and written with the next commit that
    // succeeds (the committer tries again meanwhile; the destructor at the latest).
    Error StoreMessage(std::int64_t chatID, std::int64_t messageID, const CachedMessage& message);
    // Nothing when never stored or evicted.
    Result<std::optional<CachedMessage>> LookupMessage(std::int64_t chatID, std::int64_t messageID);
    std::size_t CachedMessages() const;

    // Queues a relay at the end of its destination's outbox (Sequence and Attempts are given
    // here). A source key already queued for that destination adds nothing and returns the
    // queued relay's sequence: a message handed out again is not relayed twice. cache: a
    // message cached in the same commit (also when the relay was queued already); note: the
    // Discord message noted as taken in with it, so that neither is on disk without the other.
    Result<OutboxAppended> Append(const OutboxRelay& relay, const MessageToCache* cache = nullptr,
                                  const DiscordNote* note = nullptr);
    // Up to count relays of a destination with a sequence after `after`, oldest first.
    Result<std::vector<OutboxRelay>> Peek(const std::string& destination, std::size_t count,
                                          std::int64_t after = 0);
    // False when no relay has that sequence (already removed). Committed at once, with the
    // writes that waited. When that commit fails (a full disk) the error is returned and the
    // removal waits as one of RemoveSoon's: committed with the next write that succeeds, by
    // the committer once there is room, or by the destructor at the latest.
    Result<bool> Remove(std::int64_t sequence);
    // Removes a relay whose repeat after a crash is harmless (a Discord post, whose nonce
    // makes a repeat within minutes create nothing): gone for every read at once, committed
    // with the next write or at most WriteDelay later (a failed commit is tried again).
    // Never waits for a commit in progress.
    void RemoveSoon(std::int64_t sequence);
    // Commits the writes that wait.
    Error Flush();
    // Records how many pieces of a relay of several were delivered, committed at once (with the
    // writes that waited): each before the next piece is sent, so a crash repeats at most the
    // one in flight. A relay no longer queued is left as it is.
    Error RecordPieces(std::int64_t sequence, std::size_t delivered);
    // Counts one more attempt of a relay; the new count, or 0 when it is not queued.
    Result<int> RecordAttempt(std::int64_t sequence);
    Result<std::size_t> Count(const std::string& destination);
    // How long the oldest relay of a destination has waited; nothing when the outbox is empty.
    Result<std::optional<std::chrono::system_clock::duration>>
    OldestAge(const std::string& destination);

    // Records a Discord message taken in from a channel; the stored id only moves forwards
    // (snowflakes compared as unsigned 64-bit numbers). True when it moved. It may wait (a
    // crash may take it back): a relayed message is noted by its relay's Append instead.
    Result<bool> NoteDiscordMessage(const std::string& channelID, std::uint64_t messageID);
    Result<std::optional<std::uint64_t>> NewestDiscordMessage(const std::string& channelID);

    Result<StateSummary> Summary();

    // Runs work on the connection under the store's lock, in one transaction committed when
    // work returns no error (rolled back otherwise): for tables another part keeps (the message
    // map), with the codec that keeps the tokens out of the file.
    Error Transact(const std::function<Error(SqliteConnection&, const SecretCodec&)>& work);
    std::size_t MessageCacheLimit() const { return options_.MessageCacheLimit; }

private:
    enum class Sql;
    StateStore(std::string path, StateOptions options, StateLock lock,
               std::unique_ptr<SqliteConnection> connection);
    Error prepare();
    Error evictMessagesLocked();
    Error storeMessageLocked(std::int64_t chatID, std::int64_t messageID,
                             const CachedMessage& message);
    void keepMessageLocked(MessageToCache message);
    Result<OutboxAppended> appendLocked(const OutboxRelay& relay);
    Result<bool> markDeliveredLocked(std::int64_t sequence);
    Result<std::optional<std::uint64_t>> storedNewestLocked(const std::string& channelID);
    Error writeNewestLocked(const std::string& channelID, std::uint64_t messageID);
    // Runs the writes that wait, inside the caller's transaction; they are forgotten only once
    // it commits (see committedLocked).
    Error writeWaitingLocked();
    void committedLocked();
    bool waitingLocked() const;
    // Opens a transaction, writes what waits, runs `write`, commits: all or nothing.
    template <typename Write> auto inTransactionLocked(Write write) -> decltype(write());
    Error flushLocked();
    // Under waitingMu_: the committer is to commit what waits, now or WriteDelay after the
    // first write that waits.
    void scheduleCommitLocked(bool now);
    void commitLater();
    SqliteStatement& statement(Sql which);

    const std::string path_;
    const StateOptions options_;
    const SecretCodec codec_;
    StateLock lock_;
    mutable std::mutex mu_;
    std::unique_ptr<SqliteConnection> connection_; // SQLite stays inside platform/state
    std::vector<SqliteStatement> statements_;      // finalized before connection_ closes
    std::size_t cachedMessages_ = 0;
    // The next relay's sequence: counted here rather than by AUTOINCREMENT, which costs a
    // page write of its own with every append.
    std::int64_t nextSequence_ = 1;
    // Writes that wait. The removals, their time and the committer's wakes are guarded by
    // waitingMu_, taken after mu_ and never before, so a removal never waits for a commit in
    // progress; the ids noted by mu_.
    std::unordered_map<std::string, std::uint64_t> newestNoted_;
    // Guarded by mu_: messages the file refused, oldest first, by chat and message.
    std::list<MessageToCache> keptMessages_;
    std::map<std::pair<std::int64_t, std::int64_t>, std::list<MessageToCache>::iterator> keptIndex_;
    std::size_t removalsWritten_ = 0; // guarded by mu_: those the open transaction wrote
    mutable std::mutex waitingMu_;
    std::vector<std::int64_t> soonRemoved_;
    std::optional<std::chrono::steady_clock::time_point> waitingSince_;
    std::condition_variable committerWake_;
    bool closing_ = false;
    bool commitFailing_ = false; // the committer's commits fail since the last one: said once
    std::thread committer_;      // started by the first write that waits
};

} // namespace velmora::platform
