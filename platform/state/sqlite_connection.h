#pragma once

#include "platform/base/result.h"

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::platform {

struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct SqliteFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;
using SqliteStatementHandle = std::unique_ptr<sqlite3_stmt, SqliteFinalizer>;

// The text of a failed call: SQLite's message, and the system's reason when an I/O call failed
// ("disk I/O error (No space left on device)").
std::string SqliteErrorText(sqlite3* db, int rc);

// One prepared statement. Values go in only as bound parameters. Not safe for concurrent use:
// its connection's owner serialises the calls.
class SqliteStatement {
public:
    SqliteStatement(sqlite3* db, SqliteStatementHandle statement);
    // Prepared at its first Bind or Step (a failure to prepare is that call's error), so that
    // statements a run never needs cost neither memory nor the code that compiles them. The
    // text must outlive the statement (a literal).
    SqliteStatement(sqlite3* db, std::string_view sql);

    Error Bind(int index, std::int64_t value);
    Error Bind(int index, std::string_view text);
    // One step: true when a row is ready to be read, false when the statement is done.
    Result<bool> Step();
    // Steps to the end, for statements that yield no rows.
    Error Run();
    std::int64_t Int(int column) const;
    std::string Text(int column) const;
    // Ready for the next use, bindings cleared; also ends the read a half-stepped query holds.
    void Reset();

private:
    Error prepared();

    sqlite3* db_;
    std::string_view sql_; // set while not prepared yet
    SqliteStatementHandle statement_;
};

// Resets a statement when a scope ends, on every path.
class StatementUse {
public:
    explicit StatementUse(SqliteStatement& statement) : statement_(statement) {}
    ~StatementUse() { statement_.Reset(); }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;
    SqliteStatement* operator->() { return &statement_; }

private:
    SqliteStatement& statement_;
};

// One connection. Not safe for concurrent use (opened without SQLite's own mutex: the owner
// holds one).
class SqliteConnection {
public:
    // Opens an existing file for reading and writing; SQLite opens a write-protected file for
    // reading only, which ReadOnly() then tells. readOnly: for reading only in any case.
    static Result<SqliteConnection> Open(const std::string& path, bool readOnly = false);
    // A private database in memory, gone when closed.
    static Result<SqliteConnection> OpenInMemory();

    sqlite3* Get() const { return db_.get(); }
    bool ReadOnly() const;
    // The statement, or SQLite's error code and text.
    Result<SqliteStatement> Prepare(std::string_view sql, bool persistent = true);
    // Runs constant SQL of our own (schema, pragmas); never text from outside.
    Error Exec(const char* sql);
    // The first column of the first row of constant SQL, as text or integer.
    Result<std::string> QueryText(const char* sql);
    Result<std::int64_t> QueryInt(const char* sql);
    // The primary result code of the last failure on this connection.
    int LastErrorCode() const;
    // Closes now; a failure (statements still open) is reported.
    Error Close();

private:
    explicit SqliteConnection(SqliteHandle db) : db_(std::move(db)) {}
    SqliteHandle db_;
};

// A write transaction (BEGIN IMMEDIATE) rolled back unless committed.
class SqliteTransaction {
public:
    static Result<SqliteTransaction> Begin(SqliteConnection& connection);
    SqliteTransaction(SqliteTransaction&& other) noexcept;
    SqliteTransaction& operator=(SqliteTransaction&&) = delete;
    ~SqliteTransaction();
    Error Commit();

private:
    explicit SqliteTransaction(SqliteConnection& connection) : connection_(&connection) {}
    SqliteConnection* connection_;
};

} // namespace velmora::platform
