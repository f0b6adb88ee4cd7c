#include "platform/state/sqlite_connection.h"

#include <cstring>
#include <utility>

namespace velmora::platform {

std::string SqliteErrorText(sqlite3* db, int rc) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (text.empty() || text == "not an error")
        text = sqlite3_errstr(rc);
    const int primary = rc & 0xff;
    // An I/O failure's own reason (no space, a file size limit, permissions) says what to fix.
    if (db && (primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN ||
               primary == SQLITE_READONLY)) {
        if (int system = sqlite3_system_errno(db); system != 0)
            text += std::string(" (") + std::strerror(system) + ")";
    }
    return text;
}

SqliteStatement::SqliteStatement(sqlite3* db, SqliteStatementHandle statement)
    : db_(db), statement_(std::move(statement)) {}

SqliteStatement::SqliteStatement(sqlite3* db, std::string_view sql) : db_(db), sql_(sql) {}

Error SqliteStatement::prepared() {
    if (statement_)
        return {};
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql_.data(), static_cast<int>(sql_.size()),
                                SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    statement_.reset(raw);
    if (rc != SQLITE_OK)
        return Error::Fail("cannot prepare a statement: " + SqliteErrorText(db_, rc));
    if (!statement_)
        return Error::Fail("cannot prepare a statement: it is empty");
    return {};
}

Error SqliteStatement::Bind(int index, std::int64_t value) {
    if (Error error = prepared())
        return error;
    int rc = sqlite3_bind_int64(statement_.get(), index, value);
    return rc == SQLITE_OK ? Error() : Error::Fail(SqliteErrorText(db_, rc));
}

Error SqliteStatement::Bind(int index, std::string_view text) {
    if (Error error = prepared())
        return error;
    // SQLITE_TRANSIENT: SQLite copies the text, the caller's buffer may go at once.
    int rc = sqlite3_bind_text64(statement_.get(), index, text.data(), text.size(),
                                 SQLITE_TRANSIENT, SQLITE_UTF8);
    return rc == SQLITE_OK ? Error() : Error::Fail(SqliteErrorText(db_, rc));
}

Result<bool> SqliteStatement::Step() {
    if (Error error = prepared())
        return error;
    int rc = sqlite3_step(statement_.get());
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    return Error::Fail(SqliteErrorText(db_, rc));
}

Error SqliteStatement::Run() {
    for (;;) {
        auto row = Step();
        if (!row)
            return row.error();
        if (!*row)
            return {};
    }
}

std::int64_t SqliteStatement::Int(int column) const {
    return sqlite3_column_int64(statement_.get(), column);
}

std::string SqliteStatement::Text(int column) const {
    const auto* text = sqlite3_column_text(statement_.get(), column);
    const int size = sqlite3_column_bytes(statement_.get(), column);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size))
                : std::string();
}

void SqliteStatement::Reset() {
    if (!statement_)
        return;
    // reset repeats the last step's error, which Step already reported.
    sqlite3_reset(statement_.get());
    sqlite3_clear_bindings(statement_.get());
}

Result<SqliteConnection> SqliteConnection::Open(const std::string& path, bool readOnly) {
    // Before SQLite's first use, once: no bulk page cache allocated with each connection. Its
    // free list is written through at once, so the 20 pages it holds (some 90 KiB) would stay
    // resident in an idle bridge that reads a page or two; the pages come one at a time instead.
    static const bool configured = [] {
        (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
        return true;
    }();
    (void)configured;
    sqlite3* raw = nullptr;
    // Our own mutex serialises the calls; extended codes tell a full disk from other I/O errors.
    const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                      SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    SqliteHandle db(raw);
    if (rc != SQLITE_OK)
        return Error::Fail(SqliteErrorText(db.get(), rc));
    return SqliteConnection(std::move(db));
}

Result<SqliteConnection> SqliteConnection::OpenInMemory() {
    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY |
                      SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    int rc = sqlite3_open_v2(":memory:", &raw, flags, nullptr);
    SqliteHandle db(raw);
    if (rc != SQLITE_OK)
        return Error::Fail(SqliteErrorText(db.get(), rc));
    return SqliteConnection(std::move(db));
}

bool SqliteConnection::ReadOnly() const {
    return sqlite3_db_readonly(db_.get(), "main") == 1;
}

Result<SqliteStatement> SqliteConnection::Prepare(std::string_view sql, bool persistent) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                persistent ? SQLITE_PREPARE_PERSISTENT : 0, &raw, nullptr);
    SqliteStatementHandle statement(raw);
    if (rc != SQLITE_OK)
        return Error::Fail(SqliteErrorText(db_.get(), rc));
    if (!statement)
        return Error::Fail("empty statement");
    return SqliteStatement(db_.get(), std::move(statement));
}

Error SqliteConnection::Exec(const char* sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message);
    std::unique_ptr<char, decltype(&sqlite3_free)> owned(message, &sqlite3_free);
    if (rc == SQLITE_OK)
        return {};
    return Error::Fail(SqliteErrorText(db_.get(), rc));
}

Result<std::string> SqliteConnection::QueryText(const char* sql) {
    auto statement = Prepare(sql, false);
    if (!statement)
        return statement.error();
    auto row = statement->Step();
    if (!row)
        return row.error();
    return *row ? statement->Text(0) : std::string();
}

Result<std::int64_t> SqliteConnection::QueryInt(const char* sql) {
    auto statement = Prepare(sql, false);
    if (!statement)
        return statement.error();
    auto row = statement->Step();
    if (!row)
        return row.error();
    return *row ? statement->Int(0) : std::int64_t{0};
}

int SqliteConnection::LastErrorCode() const {
    return sqlite3_errcode(db_.get()) & 0xff;
}

Error SqliteConnection::Close() {
    if (!db_)
        return {};
    int rc = sqlite3_close(db_.get());
    if (rc != SQLITE_OK)
        return Error::Fail(SqliteErrorText(db_.get(), rc));
    (void)db_.release();
    return {};
}

Result<SqliteTransaction> SqliteTransaction::Begin(SqliteConnection& connection) {
    if (Error error = connection.Exec("BEGIN IMMEDIATE"))
        return error;
    return SqliteTransaction(connection);
}

SqliteTransaction::SqliteTransaction(SqliteTransaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

SqliteTransaction::~SqliteTransaction() {
    // A failed write (a full disk) may have ended the transaction already.
    if (connection_ && sqlite3_get_autocommit(connection_->Get()) == 0)
        (void)connection_->Exec("ROLLBACK");
}

Error SqliteTransaction::Commit() {
    Error error = connection_->Exec("COMMIT");
    if (!error)
        connection_ = nullptr;
    return error;
}

} // namespace velmora::platform

#ifdef VELMORA_SQLITE_STATIC
// Debian's libsqlite3.a registers full-text search (FTS3, FTS5), R*Tree, the dbstat and
// sqlite_stmt tables, and the JSON and date and time functions, with SQLite or with every
// connection it opens. The state file's SQL uses none of them, and the registration alone kept
// some 500 kB of their code resident in an idle bridge. Defined here, the registrations do
// nothing, and the linker leaves those parts of the archive out (SQL calling one of their
// functions fails to prepare: "no such function").
extern "C" {
void sqlite3RegisterDateTimeFunctions() {}
void sqlite3RegisterJsonFunctions() {}
int sqlite3JsonTableFunctions(sqlite3* /*db*/) {
    return SQLITE_OK;
}
int sqlite3Fts3Init(sqlite3* /*db*/) {
    return SQLITE_OK;
}
int sqlite3Fts5Init(sqlite3* /*db*/) {
    return SQLITE_OK;
}
int sqlite3RtreeInit(sqlite3* /*db*/) {
    return SQLITE_OK;
}
int sqlite3DbstatRegister(sqlite3* /*db*/) {
    return SQLITE_OK;
}
int sqlite3StmtVtabInit(sqlite3* /*db*/) {
    return SQLITE_OK;
}
}
#endif
