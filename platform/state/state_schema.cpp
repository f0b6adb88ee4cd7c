#include "platform/state/state_schema.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

namespace velmora::platform {
namespace {

// kMigrations[n] brings a database from version n to n + 1, and ends by saying so. Add a
// version by appending; never change one that has shipped.
constexpr std::array<const char*, kStateSchemaVersion> kMigrations = {
    // 1: the message cache, the outboxes and the newest Discord message taken in per channel.
    // A relay's attempts of -1 marks it delivered, to be removed (see StateStore::Remove).
    // The cache's rowid is its age (a replaced message is stored anew, so it is the newest);
    // media are a JSON array of URLs. An outbox's sequence is given by the store (see
    // StateStore::Append), and a source key is queued once per destination. Snowflakes are
    // stored as their 64 bits in an INTEGER and compared by the store, unsigned.
    R"sql(
CREATE TABLE message_cache (
    chat_id INTEGER NOT NULL,
    message_id INTEGER NOT NULL,
    sender TEXT NOT NULL,
    text TEXT NOT NULL,
    media TEXT NOT NULL,
    UNIQUE (chat_id, message_id)
);
CREATE TABLE outbox (
    sequence INTEGER PRIMARY KEY,
    destination TEXT NOT NULL,
    source_key TEXT NOT NULL,
    nonce TEXT NOT NULL,
    payload TEXT NOT NULL,
    received_ms INTEGER NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    UNIQUE (destination, source_key)
);
CREATE INDEX outbox_order ON outbox (destination, sequence);
CREATE TABLE discord_newest (
    channel_id TEXT PRIMARY KEY,
    message_id INTEGER NOT NULL
) WITHOUT ROWID;
PRAGMA user_version = 1;
)sql",
    // 2: the message map, what each relayed message became on the other side, so that its
    // edits, deletions and replies find their copies. Keys name a message on either side
    // ("tg:<chat>:<id>", "ds:<id>"); copies are packed in order with their kinds. The rowid
    // is the age, as in the cache; message_copies finds a source by any of its copies.
    R"sql(
CREATE TABLE message_map (
    source TEXT NOT NULL UNIQUE,
    sender TEXT NOT NULL,
    quote TEXT NOT NULL,
    digest INTEGER NOT NULL,
    copies TEXT NOT NULL
);
CREATE TABLE message_copies (
    copy TEXT PRIMARY KEY,
    source TEXT NOT NULL
) WITHOUT ROWID;
CREATE INDEX message_copies_source ON message_copies (source);
PRAGMA user_version = 2;
)sql",
    // 3: how many pieces of each waiting relay were delivered, so that one read back goes on
    // with the next piece; a relay of an older file has delivered none.
    R"sql(
ALTER TABLE outbox ADD COLUMN pieces_done INTEGER NOT NULL DEFAULT 0;
PRAGMA user_version = 3;
)sql",
    // 4: what the one pair's destinations ("main_channel", "reaction_channel",
    // "telegram_chat") stand for, the channel's digits or the chat's id as the pair's settings
    // named them, so that a file of one pair opened with routes hands its waiting relays and
    // its message map to the destinations they were meant for.
    R"sql(
CREATE TABLE pair_destinations (
    name TEXT PRIMARY KEY,
    target TEXT NOT NULL
) WITHOUT ROWID;
PRAGMA user_version = 4;
)sql",
    // 5: a cached message's text in the other form (markdown or plain) while routes differ in
    // formatting, so that a re-post takes its route's form; empty when there is none.
    R"sql(
ALTER TABLE message_cache ADD COLUMN other_text TEXT NOT NULL DEFAULT '';
PRAGMA user_version = 5;
)sql",
};

static_assert(kStateApplicationId == 1447841106, "the mark MigrateStateSchema writes");

std::string tableList(const std::vector<std::string>& tables) {
    std::string out;
    for (const auto& table : tables)
        out += (out.empty() ? "" : ", ") + table;
    return out;
}

using TableColumns = std::set<std::pair<std::string, std::string>>;

// Every (table, column) of a database but SQLite's own tables.
Result<TableColumns> tableColumns(SqliteConnection& connection) {
    auto columns = connection.Prepare(
        "SELECT t.name, c.name FROM sqlite_schema AS t, pragma_table_info(t.name) AS c "
        "WHERE t.type = 'table' AND t.name NOT LIKE 'sqlite\\_%' ESCAPE '\\'",
        false);
    if (!columns)
        return columns.error();
    TableColumns out;
    for (;;) {
        auto row = columns->Step();
        if (!row)
            return row.error();
        if (!*row)
            return out;
        out.emplace(columns->Text(0), columns->Text(1));
    }
}

// What the migrations make, built in memory: the one definition of each version's tables.
Result<TableColumns> expectedTableColumns(int version) {
    auto memory = SqliteConnection::OpenInMemory();
    if (!memory)
        return memory.error();
    for (int step = 0; step < version; ++step) {
        if (Error error = memory->Exec(kMigrations[static_cast<std::size_t>(step)]))
            return error;
    }
    return tableColumns(*memory);
}

} // namespace

Result<int> ClassifyStateFile(const StateFileFacts& facts) {
    if (facts.ApplicationId != kStateApplicationId) {
        if (facts.ApplicationId == 0 && facts.UserVersion == 0 && facts.Tables.empty())
            return 0;
        if (facts.ApplicationId != 0) {
            return Error::Fail(
                fmt::format("not a Velmora state database (its application id is {:#x})",
                            static_cast<std::uint32_t>(facts.ApplicationId)));
        }
        if (!facts.Tables.empty()) {
            return Error::Fail("not a Velmora state database (it holds other tables: " +
                               tableList(facts.Tables) + ")");
        }
        return Error::Fail(
            fmt::format("not a Velmora state database (schema version {} without Velmora's mark)",
                        facts.UserVersion));
    }
    if (facts.UserVersion > kStateSchemaVersion) {
        return Error::Fail(fmt::format("schema version {} is newer than this build knows ({}); "
                                       "run the newer build or move the file away",
                                       facts.UserVersion, kStateSchemaVersion));
    }
    if (facts.UserVersion < 1) {
        // The mark and the first schema are written in one transaction: one without the
        // other was not made by us.
        return Error::Fail("not a Velmora state database (marked, but with no schema version)");
    }
    return static_cast<int>(facts.UserVersion);
}

Result<StateFileFacts> ReadStateFileFacts(SqliteConnection& connection) {
    const auto explain = [&](const Error& error) {
        switch (connection.LastErrorCode()) {
        case SQLITE_NOTADB:
            return Error::Fail("not an SQLite database");
        case SQLITE_CORRUPT:
            return Error::Fail("corrupt: " + error.Text());
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return Error::Fail("locked by another program: " + error.Text());
        default:
            return Error::Fail("cannot be read: " + error.Text());
        }
    };
    StateFileFacts facts;
    auto applicationId = connection.QueryInt("PRAGMA application_id");
    if (!applicationId)
        return explain(applicationId.error());
    facts.ApplicationId = *applicationId;
    auto userVersion = connection.QueryInt("PRAGMA user_version");
    if (!userVersion)
        return explain(userVersion.error());
    facts.UserVersion = *userVersion;
    auto tables = connection.Prepare(
        "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
        "ESCAPE '\\' ORDER BY name",
        false);
    if (!tables)
        return explain(tables.error());
    for (;;) {
        auto row = tables->Step();
        if (!row)
            return explain(row.error());
        if (!*row)
            break;
        facts.Tables.push_back(tables->Text(0));
    }
    return facts;
}

Error CheckStateTables(SqliteConnection& connection, int version) {
    auto expected = expectedTableColumns(version);
    if (!expected)
        return Error::Fail("cannot check its tables: " + expected.error().Text());
    auto found = tableColumns(connection);
    if (!found)
        return Error::Fail("cannot be read: " + found.error().Text());
    const auto tableOf = [](const TableColumns& columns, const std::string& table) {
        return std::any_of(columns.begin(), columns.end(),
                           [&](const auto& column) { return column.first == table; });
    };
    const auto refuse = [&](const std::string& what) {
        return Error::Fail(
            fmt::format("not a Velmora state database of schema version {} ({})", version, what));
    };
    for (const auto& [table, column] : *expected) {
        if (!tableOf(*found, table))
            return refuse("it has no table " + table);
        if (!found->count({table, column}))
            return refuse(fmt::format("its table {} has no column {}", table, column));
    }
    for (const auto& [table, column] : *found) {
        if (!tableOf(*expected, table))
            return refuse("it holds another table: " + table);
        if (!expected->count({table, column}))
            return refuse(fmt::format("its table {} has another column: {}", table, column));
    }
    return {};
}

Error CheckStateFileIntegrity(SqliteConnection& connection) {
    auto verdict = connection.QueryText("PRAGMA quick_check(1)");
    if (!verdict)
        return Error::Fail("corrupt: " + verdict.error().Text());
    if (*verdict != "ok")
        return Error::Fail("corrupt: " + *verdict);
    return {};
}

Result<int> VerifyStateFile(SqliteConnection& connection, bool exclusive) {
    int unused = 0;
    if (int rc = sqlite3_db_config(connection.Get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &unused);
        rc != SQLITE_OK) {
        return Error::Fail("cannot be opened: " + SqliteErrorText(connection.Get(), rc));
    }
    // The bridge is the file's only user (the side lock keeps other bridges out): SQLite's
    // locks are taken once and kept, which saves a dozen fcntl calls a write and the shared
    // WAL index (-shm) altogether. Another program (the sqlite3 shell) can read the file
    // only while no bridge runs; one reading it now makes the open wait a moment, then fail.
    if (int rc = sqlite3_busy_timeout(connection.Get(), 2000); rc != SQLITE_OK)
        return Error::Fail("cannot be opened: " + SqliteErrorText(connection.Get(), rc));
    if (exclusive) {
        if (Error error = connection.Exec("PRAGMA locking_mode = EXCLUSIVE"))
            return Error::Fail("cannot be opened: " + error.Text());
    }
    auto facts = ReadStateFileFacts(connection);
    if (!facts)
        return facts.error();
    auto from = ClassifyStateFile(*facts);
    if (!from)
        return from.error();
    if (*from > 0) {
        if (Error error = CheckStateFileIntegrity(connection))
            return error;
        if (Error error = CheckStateTables(connection, *from))
            return error;
    }
    return *from;
}

Error WriteRefused(const SqliteConnection& connection, const Error& error) {
    const int code = connection.LastErrorCode();
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
        return Error::Fail("locked by another program: " + error.Text());
    return Error::Fail("cannot be written: " + error.Text());
}

Error MigrateStateSchema(SqliteConnection& connection, int from) {
    auto transaction = SqliteTransaction::Begin(connection);
    if (!transaction)
        return WriteRefused(connection, transaction.error());
    for (int version = from; version < kStateSchemaVersion; ++version) {
        if (Error error = connection.Exec(kMigrations[static_cast<std::size_t>(version)])) {
            return Error::Fail(
                fmt::format("cannot migrate to schema version {}: {}", version + 1, error.Text()));
        }
    }
    // The constant mark, rewritten on every open: a write that fails here fails start-up.
    if (Error error = connection.Exec("PRAGMA application_id = 1447841106"))
        return WriteRefused(connection, error);
    if (Error error = transaction->Commit())
        return WriteRefused(connection, error);
    return {};
}

Result<StateSummary> ReadStateSummary(SqliteConnection& connection, const std::string& path,
                                      int version) {
    StateSummary summary;
    summary.Path = path;
    summary.SchemaVersion = version;
    if (version == 0)
        return summary;
    auto cached = connection.QueryInt("SELECT count(*) FROM message_cache");
    if (!cached)
        return Error::Fail("cannot count the cached messages: " + cached.error().Text());
    summary.CachedMessages = static_cast<std::size_t>(*cached);
    auto relays = connection.Prepare(
        "SELECT destination, count(*) FROM outbox WHERE attempts >= 0 GROUP BY destination "
        "ORDER BY destination",
        false);
    if (!relays)
        return Error::Fail("cannot count the outboxes: " + relays.error().Text());
    for (;;) {
        auto row = relays->Step();
        if (!row)
            return Error::Fail("cannot count the outboxes: " + row.error().Text());
        if (!*row)
            return summary;
        summary.RelaysWaiting.emplace_back(relays->Text(0),
                                           static_cast<std::size_t>(relays->Int(1)));
    }
}

} // namespace velmora::platform
