#include "platform/state/state_store.h"

#include "platform/base/log.h"
#include "platform/state/sqlite_connection.h"
#include "platform/state/state_place.h"
#include "platform/state/state_schema.h"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fcntl.h>
#include <fmt/core.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

namespace velmora::platform {

// The statements the store runs, prepared once at open.
enum class StateStore::Sql {
    DeleteMessage,
    InsertMessage,
    LookupMessage,
    EvictMessages,
    InsertRelay,
    FindRelay,
    PeekRelays,
    RemoveRelay,
    MarkDelivered,
    CountAttempt,
    ReadAttempts,
    RecordPieces,
    CountRelays,
    OldestRelay,
    ReadNewest,
    WriteNewest,
    Begin,
    Commit,
    Rollback,
};

namespace {

namespace json = boost::json;
using SystemClock = std::chrono::system_clock;

// Relays removed soon that make a commit of their own: a long burst still commits its removals
// every few dozen relays.
constexpr std::size_t kRemovalsBatched = 64;
// How often the committer tries again after a commit failed (a full disk).
constexpr std::chrono::seconds kCommitRetry{1};
constexpr const char* kCommitterName = "state-commit";

Error fail(const std::string& path, const std::string& why) {
    return Error::Fail("STATE_FILE " + path + ": " + why);
}

// An empty file, mode 0600 whatever the umask: it will hold the messages relayed.
Error createEmpty(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd)
        return Error::Fail(std::string("cannot be created: ") + std::strerror(errno));
    if (::fchmod(fd.Get(), 0600) != 0)
        return Error::Fail(std::string("cannot be created: ") + std::strerror(errno));
    if (int error = fd.Close(); error != 0)
        return Error::Fail(std::string("cannot be created: ") + std::strerror(error));
    return {};
}

std::int64_t toMillis(SystemClock::time_point time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

SystemClock::time_point fromMillis(std::int64_t millis) {
    return SystemClock::time_point(
        std::chrono::duration_cast<SystemClock::duration>(std::chrono::milliseconds(millis)));
}

std::string encodeMedia(const SecretCodec& codec, const std::vector<std::string>& media) {
    json::array array;
    for (const auto& url : media)
        array.emplace_back(codec.Encode(url));
    return json::serialize(array);
}

Result<std::vector<std::string>> decodeMedia(const SecretCodec& codec, const std::string& text) {
    boost::system::error_code ec;
    json::value parsed = json::parse(text, ec);
    if (ec || !parsed.is_array())
        return Error::Fail("a cached message's media list is not a JSON array");
    std::vector<std::string> media;
    for (const auto& url : parsed.get_array()) {
        if (!url.is_string())
            return Error::Fail("a cached message's media list holds a non-string");
        media.push_back(codec.Decode(url.get_string()));
    }
    return media;
}

} // namespace

StateStore::StateStore(std::string path, StateOptions options, StateLock lock,
                       std::unique_ptr<SqliteConnection> connection)
    : path_(std::move(path)), options_(std::move(options)), codec_(options_.Secrets),
      lock_(std::move(lock)), connection_(std::move(connection)) {}

SqliteStatement& StateStore::statement(Sql which) {
    return statements_[static_cast<std::size_t>(which)];
}

StateStore::~StateStore() {
    {
        std::lock_guard lock(waitingMu_);
        closing_ = true;
        committerWake_.notify_all();
    }
    if (committer_.joinable())
        committer_.join();
    {
        std::lock_guard lock(mu_);
        if (Error error = flushLocked())
            log::Errorf("[State] writes waiting in {} were not committed: {}", path_, error.Text());
    }
    statements_.clear();
    if (Error error = connection_ ? connection_->Close() : Error())
        log::Errorf("[State] closing {} failed: {}", path_, error.Text());
}

Result<std::unique_ptr<StateStore>> StateStore::Open(const std::string& path,
                                                     StateOptions options) {
    if (path.empty())
        return fail(path, "no path given");
    auto exists = CheckStatePlace(path);
    if (!exists)
        return fail(path, exists.error().Text());
    // The lock comes first: nothing of a file another bridge is using is touched, not even read.
    auto lock = StateLock::Acquire(path);
    if (!lock)
        return fail(path, lock.error().Text());
    if (!*exists) {
        if (Error error = createEmpty(path))
            return fail(path, error.Text());
    }
    auto connection = SqliteConnection::Open(path);
    if (!connection)
        return fail(path, "cannot be opened: " + connection.error().Text());
    if (connection->ReadOnly())
        return fail(path, "cannot be written: the file is read-only for this user");
    auto from = VerifyStateFile(*connection);
    if (!from)
        return fail(path, from.error().Text());

    // Before the first write, which may make a WAL: SQLite gives it the file's own mode.
    if (Error error = NarrowStateModes(path))
        return fail(path, error.Text());
    // From here on the file is ours to write. A new file gets 1 KiB pages: a commit writes
    // each page it touched to the WAL, and a relay's few hundred bytes touch four or five of
    // them, so smaller pages write (and sync at each checkpoint) a quarter of the bytes. Set
    // before WAL mode, which fixes the page size.
    if (*from == 0) {
        if (Error error = connection->Exec("PRAGMA page_size = 1024"))
            return fail(path, WriteRefused(*connection, error).Text());
    }
    auto mode = connection->QueryText("PRAGMA journal_mode = WAL");
    if (!mode)
        return fail(path, WriteRefused(*connection, mode.error()).Text());
    if (*mode != "wal")
        return fail(path, "cannot use WAL mode (the journal mode stays " + *mode + ")");
    if (Error error = connection->Exec("PRAGMA synchronous = NORMAL"))
        return fail(path, error.Text());
    // Lookups go by index and the working set is a few pages: 128 KiB of page cache instead
    // of SQLite's 2 MiB keeps the bridge's memory flat as the cache table fills.
    if (Error error = connection->Exec("PRAGMA cache_size = -128"))
        return fail(path, error.Text());
    if (Error error = MigrateStateSchema(*connection, *from))
        return fail(path, error.Text());
    // The file is ours: a clean close may fold the WAL into it again.
    int unused = 0;
    if (int rc = sqlite3_db_config(connection->Get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, &unused);
        rc != SQLITE_OK) {
        return fail(path, SqliteErrorText(connection->Get(), rc));
    }

    std::unique_ptr<StateStore> store(
        new StateStore(path, std::move(options), std::move(*lock),
                       std::make_unique<SqliteConnection>(std::move(*connection))));
    if (Error error = store->prepare())
        return fail(path, error.Text());
    return store;
}

Error StateStore::prepare() {
    const std::pair<Sql, const char*> sql[] = {
        {Sql::DeleteMessage, "DELETE FROM message_cache WHERE chat_id = ?1 AND message_id = ?2"},
        {Sql::InsertMessage, "INSERT INTO message_cache (chat_id, message_id, sender, text, media, "
                             "other_text) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"},
        {Sql::LookupMessage, "SELECT sender, text, media, other_text FROM message_cache "
                             "WHERE chat_id = ?1 AND message_id = ?2"},
        {Sql::EvictMessages, "DELETE FROM message_cache WHERE rowid IN "
                             "(SELECT rowid FROM message_cache ORDER BY rowid LIMIT ?1)"},
        {Sql::InsertRelay,
         "INSERT INTO outbox (sequence, destination, source_key, nonce, payload, received_ms) "
         "VALUES (?6, ?1, ?2, ?3, ?4, ?5) ON CONFLICT (destination, source_key) DO NOTHING"},
        {Sql::FindRelay, "SELECT sequence FROM outbox WHERE destination = ?1 AND source_key = ?2"},
        {Sql::PeekRelays,
         "SELECT sequence, destination, source_key, nonce, payload, received_ms, attempts, "
         "pieces_done FROM outbox WHERE destination = ?1 AND sequence > ?3 ORDER BY sequence LIMIT "
         "?2"},
        {Sql::RemoveRelay, "DELETE FROM outbox WHERE sequence = ?1"},
        {Sql::MarkDelivered,
         "UPDATE outbox SET attempts = -1 WHERE sequence = ?1 AND attempts >= 0"},
        {Sql::CountAttempt, "UPDATE outbox SET attempts = attempts + 1 WHERE sequence = ?1"},
        {Sql::ReadAttempts, "SELECT attempts FROM outbox WHERE sequence = ?1"},
        {Sql::RecordPieces,
         "UPDATE outbox SET pieces_done = ?2 WHERE sequence = ?1 AND attempts >= 0"},
        {Sql::CountRelays, "SELECT count(*) FROM outbox WHERE destination = ?1"},
        {Sql::OldestRelay, "SELECT received_ms FROM outbox WHERE destination = ?1 "
                           "ORDER BY sequence LIMIT 1"},
        {Sql::ReadNewest, "SELECT message_id FROM discord_newest WHERE channel_id = ?1"},
        {Sql::WriteNewest,
         "INSERT INTO discord_newest (channel_id, message_id) VALUES (?1, ?2) "
         "ON CONFLICT (channel_id) DO UPDATE SET message_id = excluded.message_id"},
        {Sql::Begin, "BEGIN IMMEDIATE"},
        {Sql::Commit, "COMMIT"},
        {Sql::Rollback, "ROLLBACK"},
    };
    // Prepared as they are first needed: an idle bridge needs few of them.
    for (const auto& [which, text] : sql) {
        if (static_cast<std::size_t>(which) != statements_.size())
            return Error::Fail("statements out of order");
        statements_.emplace_back(connection_->Get(), text);
    }

    auto count = connection_->QueryInt("SELECT count(*) FROM message_cache");
    if (!count)
        return Error::Fail("cannot count the cached messages: " + count.error().Text());
    cachedMessages_ = static_cast<std::size_t>(*count);
    // Relays marked delivered by a run that ended before it removed them.
    auto delivered = connection_->QueryInt("SELECT count(*) FROM outbox WHERE attempts < 0");
    if (!delivered)
        return Error::Fail("cannot read the outboxes: " + delivered.error().Text());
    if (*delivered > 0) {
        if (Error error = connection_->Exec("DELETE FROM outbox WHERE attempts < 0"))
            return Error::Fail("cannot remove the relays delivered: " + error.Text());
    }
    auto newest = connection_->QueryInt("SELECT max(sequence) FROM outbox");
    if (!newest)
        return Error::Fail("cannot read the outboxes: " + newest.error().Text());
    nextSequence_ = *newest + 1;
    std::lock_guard lock(mu_);
    if (Error error = evictMessagesLocked())
        return error;
    // The checks read every page once; the bridge needs few of them again.
    sqlite3_db_release_memory(connection_->Get());
    return {};
}

Error StateStore::evictMessagesLocked() {
    if (cachedMessages_ <= options_.MessageCacheLimit)
        return {};
    const std::size_t excess = cachedMessages_ - options_.MessageCacheLimit;
    StatementUse evict(statement(Sql::EvictMessages));
    if (Error error = evict->Bind(1, static_cast<std::int64_t>(excess)))
        return error;
    if (Error error = evict->Run())
        return Error::Fail("cannot evict cached messages: " + error.Text());
    cachedMessages_ -= static_cast<std::size_t>(sqlite3_changes64(connection_->Get()));
    return {};
}

template <typename Write> auto StateStore::inTransactionLocked(Write write) -> decltype(write()) {
    {
        StatementUse begin(statement(Sql::Begin));
        if (Error error = begin->Run())
            return error;
    }
    // The messages counted by the writes are counted only once they commit.
    const std::size_t cachedBefore = cachedMessages_;
    auto rollback = [this, cachedBefore] {
        cachedMessages_ = cachedBefore;
        // A failed write (a full disk) may have ended the transaction already.
        if (sqlite3_get_autocommit(connection_->Get()) == 0) {
            StatementUse undo(statement(Sql::Rollback));
            (void)undo->Run();
        }
    };
    if (Error error = writeWaitingLocked()) {
        rollback();
        return error;
    }
    auto result = write();
    if (!result) {
        rollback();
        return result;
    }
    Error error;
    {
        StatementUse commit(statement(Sql::Commit));
        error = commit->Run();
    }
    if (error) {
        rollback();
        return error;
    }
    committedLocked();
    return result;
}

Error StateStore::writeWaitingLocked() {
    for (const MessageToCache& kept : keptMessages_) {
        if (Error error = storeMessageLocked(kept.ChatID, kept.MessageID, kept.Message))
            return Error::Fail("cannot cache a message kept in memory: " + error.Text());
    }
    std::vector<std::int64_t> removals;
    {
        std::lock_guard waiting(waitingMu_);
        removals = soonRemoved_;
    }
    for (std::int64_t sequence : removals) {
        StatementUse remove(statement(Sql::RemoveRelay));
        Error error = remove->Bind(1, sequence);
        if (!error)
            error = remove->Run();
        if (error)
            return Error::Fail("cannot remove relay " + std::to_string(sequence) + ": " +
                               error.Text());
    }
    removalsWritten_ = removals.size();
    for (const auto& [channelID, messageID] : newestNoted_) {
        if (Error error = writeNewestLocked(channelID, messageID))
            return error;
    }
    return {};
}

Error StateStore::writeNewestLocked(const std::string& channelID, std::uint64_t messageID) {
    auto stored = storedNewestLocked(channelID);
    if (!stored)
        return stored.error();
    if (*stored && **stored >= messageID)
        return {};
    StatementUse write(statement(Sql::WriteNewest));
    Error error = write->Bind(1, channelID);
    if (!error)
        error = write->Bind(2, static_cast<std::int64_t>(messageID));
    if (!error)
        error = write->Run();
    if (error)
        return Error::Fail("cannot record the newest message of channel " + channelID + ": " +
                           error.Text());
    return {};
}

void StateStore::committedLocked() {
    newestNoted_.clear();
    keptMessages_.clear();
    keptIndex_.clear();
    std::lock_guard waiting(waitingMu_);
    commitFailing_ = false;
    // Those removed meanwhile wait for the next commit.
    soonRemoved_.erase(soonRemoved_.begin(),
                       soonRemoved_.begin() + static_cast<std::ptrdiff_t>(removalsWritten_));
    removalsWritten_ = 0;
    if (soonRemoved_.empty())
        waitingSince_.reset();
    else
        waitingSince_ = std::chrono::steady_clock::now();
}

bool StateStore::waitingLocked() const {
    if (!newestNoted_.empty() || !keptMessages_.empty())
        return true;
    std::lock_guard waiting(waitingMu_);
    return !soonRemoved_.empty();
}

Error StateStore::flushLocked() {
    if (!waitingLocked())
        return {};
    auto done = inTransactionLocked([]() -> Result<bool> { return true; });
    return done ? Error() : done.error();
}

Error StateStore::Flush() {
    std::lock_guard lock(mu_);
    return flushLocked();
}

void StateStore::scheduleCommitLocked(bool now) {
    const auto time = std::chrono::steady_clock::now();
    if (now)
        waitingSince_ = time - options_.WriteDelay;
    else if (!waitingSince_)
        waitingSince_ = time;
    if (!committer_.joinable())
        committer_ = std::thread([this] { commitLater(); });
    committerWake_.notify_all();
}

void StateStore::commitLater() {
    // Named, so that a look at the process tells it from the bridge's other threads.
    (void)::pthread_setname_np(::pthread_self(), kCommitterName);
    std::unique_lock waiting(waitingMu_);
    while (!closing_) {
        if (!waitingSince_) {
            committerWake_.wait(waiting);
            continue;
        }
        const auto due = *waitingSince_ + options_.WriteDelay;
        if (std::chrono::steady_clock::now() < due) {
            committerWake_.wait_until(waiting, due);
            continue;
        }
        waiting.unlock();
        Error error;
        {
            std::lock_guard lock(mu_);
            error = flushLocked();
        }
        waiting.lock();
        if (error) {
            // Once per outage: a full disk stays full for a while.
            if (!commitFailing_) {
                log::Errorf("[State] writes waiting in {} were not committed: {}; tried again "
                            "with the next write and every {} s",
                            path_, error.Text(), kCommitRetry.count());
            }
            commitFailing_ = true;
            waitingSince_ = std::chrono::steady_clock::now() + kCommitRetry - options_.WriteDelay;
        } else if (soonRemoved_.empty()) {
            waitingSince_.reset(); // an id noted alone: committed, nothing waits
        }
    }
}

Error StateStore::storeMessageLocked(std::int64_t chatID, std::int64_t messageID,
                                     const CachedMessage& message) {
    std::size_t count = cachedMessages_;
    {
        StatementUse remove(statement(Sql::DeleteMessage));
        Error error = remove->Bind(1, chatID);
        if (!error)
            error = remove->Bind(2, messageID);
        if (!error)
            error = remove->Run();
        if (error)
            return error;
        count -= static_cast<std::size_t>(sqlite3_changes64(connection_->Get()));
    }
    {
        StatementUse insert(statement(Sql::InsertMessage));
        Error error = insert->Bind(1, chatID);
        if (!error)
            error = insert->Bind(2, messageID);
        if (!error)
            error = insert->Bind(3, codec_.Encode(message.Sender));
        if (!error)
            error = insert->Bind(4, codec_.Encode(message.Text));
        if (!error)
            error = insert->Bind(5, encodeMedia(codec_, message.Media));
        if (!error)
            error = insert->Bind(6, codec_.Encode(message.OtherText));
        if (!error)
            error = insert->Run();
        if (error)
            return error;
        ++count;
    }
    // Counted only once the transaction commits (see inTransactionLocked).
    cachedMessages_ = count;
    return evictMessagesLocked();
}

Error StateStore::StoreMessage(std::int64_t chatID, std::int64_t messageID,
                               const CachedMessage& message) {
    std::lock_guard lock(mu_);
    auto stored = inTransactionLocked([&]() -> Result<bool> {
        if (Error error = storeMessageLocked(chatID, messageID, message))
            return error;
        return true;
    });
    if (!stored) {
        keepMessageLocked(MessageToCache{chatID, messageID, message});
        return Error::Fail("cannot cache a message: " + stored.error().Text());
    }
    return {};
}

void StateStore::keepMessageLocked(MessageToCache message) {
    const auto key = std::pair{message.ChatID, message.MessageID};
    if (auto it = keptIndex_.find(key); it != keptIndex_.end()) {
        keptMessages_.erase(it->second);
        keptIndex_.erase(it);
    }
    keptMessages_.push_back(std::move(message));
    keptIndex_.emplace(key, std::prev(keptMessages_.end()));
    // Past the cache's bound the oldest would be evicted once written anyway.
    while (keptMessages_.size() > options_.MessageCacheLimit) {
        keptIndex_.erase({keptMessages_.front().ChatID, keptMessages_.front().MessageID});
        keptMessages_.pop_front();
    }
    std::lock_guard waiting(waitingMu_);
    scheduleCommitLocked(false);
}

Result<std::optional<CachedMessage>> StateStore::LookupMessage(std::int64_t chatID,
                                                               std::int64_t messageID) {
    std::lock_guard lock(mu_);
    if (auto kept = keptIndex_.find({chatID, messageID}); kept != keptIndex_.end())
        return std::optional<CachedMessage>(kept->second->Message);
    StatementUse lookup(statement(Sql::LookupMessage));
    Error error = lookup->Bind(1, chatID);
    if (!error)
        error = lookup->Bind(2, messageID);
    if (error)
        return error;
    auto row = lookup->Step();
    if (!row)
        return Error::Fail("cannot read the message cache: " + row.error().Text());
    if (!*row)
        return std::optional<CachedMessage>();
    auto media = decodeMedia(codec_, lookup->Text(2));
    if (!media)
        return media.error();
    return std::optional<CachedMessage>(
        CachedMessage{codec_.Decode(lookup->Text(1)), codec_.Decode(lookup->Text(0)),
                      std::move(*media), codec_.Decode(lookup->Text(3))});
}

std::size_t StateStore::CachedMessages() const {
    std::lock_guard lock(mu_);
    return cachedMessages_ + keptMessages_.size();
}

Result<OutboxAppended> StateStore::appendLocked(const OutboxRelay& relay) {
    const auto now = options_.Now ? options_.Now() : SystemClock::now();
    const auto received = relay.ReceivedAt == SystemClock::time_point{} ? now : relay.ReceivedAt;
    {
        StatementUse insert(statement(Sql::InsertRelay));
        Error error = insert->Bind(1, relay.Destination);
        if (!error)
            error = insert->Bind(2, relay.SourceKey);
        if (!error)
            error = insert->Bind(3, relay.Nonce);
        if (!error)
            error = insert->Bind(4, codec_.Encode(relay.Payload));
        if (!error)
            error = insert->Bind(5, toMillis(received));
        if (!error)
            error = insert->Bind(6, nextSequence_);
        if (!error)
            error = insert->Run();
        if (error)
            return error;
    }
    if (sqlite3_changes64(connection_->Get()) == 1)
        return OutboxAppended{nextSequence_, true};
    StatementUse find(statement(Sql::FindRelay));
    Error error = find->Bind(1, relay.Destination);
    if (!error)
        error = find->Bind(2, relay.SourceKey);
    if (error)
        return error;
    auto row = find->Step();
    if (!row)
        return row.error();
    if (!*row)
        return Error::Fail("neither added nor found");
    return OutboxAppended{find->Int(0), false};
}

Result<OutboxAppended> StateStore::Append(const OutboxRelay& relay, const MessageToCache* cache,
                                          const DiscordNote* note) {
    std::lock_guard lock(mu_);
    auto appended = inTransactionLocked([&]() -> Result<OutboxAppended> {
        if (cache) {
            if (Error error = storeMessageLocked(cache->ChatID, cache->MessageID, cache->Message))
                return Error::Fail("cannot cache its message: " + error.Text());
        }
        if (note) {
            if (Error error = writeNewestLocked(note->ChannelID, note->MessageID))
                return error;
        }
        return appendLocked(relay);
    });
    if (!appended) {
        return Error::Fail("cannot queue relay " + relay.SourceKey + " for " + relay.Destination +
                           ": " + appended.error().Text());
    }
    if (appended->Added)
        ++nextSequence_;
    return appended;
}

Result<std::vector<OutboxRelay>> StateStore::Peek(const std::string& destination, std::size_t count,
                                                  std::int64_t after) {
    std::lock_guard lock(mu_);
    // Reads see the removals that wait.
    if (Error error = flushLocked())
        return Error::Fail("cannot read the outbox of " + destination + ": " + error.Text());
    StatementUse peek(statement(Sql::PeekRelays));
    const auto limit = static_cast<std::int64_t>(
        std::min<std::size_t>(count, std::numeric_limits<std::int64_t>::max()));
    Error error = peek->Bind(1, destination);
    if (!error)
        error = peek->Bind(2, limit);
    if (!error)
        error = peek->Bind(3, after);
    if (error)
        return error;
    std::vector<OutboxRelay> relays;
    for (;;) {
        auto row = peek->Step();
        if (!row)
            return Error::Fail("cannot read the outbox of " + destination + ": " +
                               row.error().Text());
        if (!*row)
            return relays;
        relays.push_back(OutboxRelay{peek->Int(0), peek->Text(1), peek->Text(2), peek->Text(3),
                                     codec_.Decode(peek->Text(4)), fromMillis(peek->Int(5)),
                                     static_cast<int>(peek->Int(6)),
                                     static_cast<std::size_t>(peek->Int(7))});
    }
}

Result<bool> StateStore::markDeliveredLocked(std::int64_t sequence) {
    StatementUse mark(statement(Sql::MarkDelivered));
    Error error = mark->Bind(1, sequence);
    if (!error)
        error = mark->Run();
    if (error)
        return error;
    return sqlite3_changes64(connection_->Get()) == 1;
}

Error StateStore::RecordPieces(std::int64_t sequence, std::size_t delivered) {
    std::lock_guard lock(mu_);
    auto recorded = inTransactionLocked([&]() -> Result<bool> {
        StatementUse update(statement(Sql::RecordPieces));
        Error error = update->Bind(1, sequence);
        if (!error)
            error = update->Bind(2, static_cast<std::int64_t>(delivered));
        if (!error)
            error = update->Run();
        if (error)
            return error;
        return true;
    });
    if (!recorded)
        return Error::Fail(fmt::format("cannot record the pieces of relay {} delivered: {}",
                                       sequence, recorded.error().Text()));
    return {};
}

Result<bool> StateStore::Remove(std::int64_t sequence) {
    std::lock_guard lock(mu_);
    // Marked delivered now, a write to one page rather than to the table and its two indexes,
    // and removed with a later commit; a start removes those a crash left marked.
    auto marked = inTransactionLocked([&] { return markDeliveredLocked(sequence); });
    if (!marked) {
        // Removed with the next write that commits, or by the committer once there is room.
        std::lock_guard waiting(waitingMu_);
        soonRemoved_.push_back(sequence);
        scheduleCommitLocked(false);
        return Error::Fail("cannot remove relay " + std::to_string(sequence) +
                           " now: " + marked.error().Text());
    }
    if (*marked) {
        std::lock_guard waiting(waitingMu_);
        soonRemoved_.push_back(sequence);
        scheduleCommitLocked(soonRemoved_.size() >= kRemovalsBatched);
    }
    return marked;
}

void StateStore::RemoveSoon(std::int64_t sequence) {
    std::lock_guard waiting(waitingMu_);
    soonRemoved_.push_back(sequence);
    scheduleCommitLocked(soonRemoved_.size() >= kRemovalsBatched);
}

Result<int> StateStore::RecordAttempt(std::int64_t sequence) {
    std::lock_guard lock(mu_);
    const auto failed = [&](const Error& error) {
        return Error::Fail("cannot count an attempt of relay " + std::to_string(sequence) + ": " +
                           error.Text());
    };
    if (Error error = flushLocked())
        return failed(error);
    {
        StatementUse update(statement(Sql::CountAttempt));
        Error error = update->Bind(1, sequence);
        if (!error)
            error = update->Run();
        if (error)
            return failed(error);
    }
    if (sqlite3_changes64(connection_->Get()) == 0)
        return 0;
    StatementUse read(statement(Sql::ReadAttempts));
    if (Error error = read->Bind(1, sequence))
        return failed(error);
    auto row = read->Step();
    if (!row)
        return failed(row.error());
    return *row ? static_cast<int>(read->Int(0)) : 0;
}

Result<std::size_t> StateStore::Count(const std::string& destination) {
    std::lock_guard lock(mu_);
    if (Error error = flushLocked())
        return Error::Fail("cannot count the outbox of " + destination + ": " + error.Text());
    StatementUse count(statement(Sql::CountRelays));
    if (Error error = count->Bind(1, destination))
        return error;
    auto row = count->Step();
    if (!row)
        return Error::Fail("cannot count the outbox of " + destination + ": " + row.error().Text());
    return *row ? static_cast<std::size_t>(count->Int(0)) : std::size_t{0};
}

Result<std::optional<std::chrono::system_clock::duration>>
StateStore::OldestAge(const std::string& destination) {
    const auto now = options_.Now ? options_.Now() : SystemClock::now();
    std::lock_guard lock(mu_);
    if (Error error = flushLocked())
        return Error::Fail("cannot read the outbox of " + destination + ": " + error.Text());
    StatementUse oldest(statement(Sql::OldestRelay));
    if (Error error = oldest->Bind(1, destination))
        return error;
    auto row = oldest->Step();
    if (!row)
        return Error::Fail("cannot read the outbox of " + destination + ": " + row.error().Text());
    if (!*row)
        return std::optional<SystemClock::duration>();
    // A clock set back must not make an age negative.
    return std::optional<SystemClock::duration>(
        std::max(now - fromMillis(oldest->Int(0)), SystemClock::duration::zero()));
}

Result<std::optional<std::uint64_t>> StateStore::storedNewestLocked(const std::string& channelID) {
    StatementUse read(statement(Sql::ReadNewest));
    if (Error error = read->Bind(1, channelID))
        return error;
    auto row = read->Step();
    if (!row)
        return row.error();
    if (!*row)
        return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(read->Int(0)));
}

Result<bool> StateStore::NoteDiscordMessage(const std::string& channelID, std::uint64_t messageID) {
    std::lock_guard lock(mu_);
    if (auto noted = newestNoted_.find(channelID); noted != newestNoted_.end()) {
        if (noted->second >= messageID)
            return false;
        noted->second = messageID;
        return true;
    }
    auto stored = storedNewestLocked(channelID);
    if (!stored)
        return Error::Fail("cannot record the newest message of channel " + channelID + ": " +
                           stored.error().Text());
    if (*stored && **stored >= messageID)
        return false;
    newestNoted_.emplace(channelID, messageID);
    std::lock_guard waiting(waitingMu_);
    scheduleCommitLocked(false);
    return true;
}

Result<std::optional<std::uint64_t>>
StateStore::NewestDiscordMessage(const std::string& channelID) {
    std::lock_guard lock(mu_);
    if (auto noted = newestNoted_.find(channelID); noted != newestNoted_.end())
        return std::optional<std::uint64_t>(noted->second);
    auto stored = storedNewestLocked(channelID);
    if (!stored)
        return Error::Fail("cannot read the newest message of channel " + channelID + ": " +
                           stored.error().Text());
    return stored;
}

Error StateStore::Transact(
    const std::function<Error(SqliteConnection&, const SecretCodec&)>& work) {
    std::lock_guard lock(mu_);
    // The writes that wait ride with it.
    auto done = inTransactionLocked([&]() -> Result<bool> {
        if (Error error = work(*connection_, codec_))
            return error;
        return true;
    });
    return done ? Error() : done.error();
}

Result<StateSummary> StateStore::Summary() {
    std::lock_guard lock(mu_);
    if (Error error = flushLocked())
        return error;
    return ReadStateSummary(*connection_, path_, kStateSchemaVersion);
}

} // namespace velmora::platform
