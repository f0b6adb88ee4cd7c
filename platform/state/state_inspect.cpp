#include "platform/state/state_inspect.h"

#include "platform/state/sqlite_connection.h"
#include "platform/state/state_lock.h"
#include "platform/state/state_place.h"
#include "platform/state/state_schema.h"

namespace velmora::platform {
namespace {

// The lock the bridge's first write takes (a rollback journal's exclusive lock; in WAL mode the
// database's, already held by the read), taken and given back with nothing written: another
// program in a transaction makes the bridge fail, so it makes the check fail.
Error takeWriteLock(SqliteConnection& connection) {
    Error error = connection.Exec("BEGIN EXCLUSIVE");
    if (!error)
        error = connection.Exec("ROLLBACK");
    return error ? WriteRefused(connection, error) : Error();
}

} // namespace

Result<StateInspection> InspectStateFile(const std::string& path) {
    const auto fail = [&](const std::string& why) {
        return Error::Fail("STATE_FILE " + path + ": " + why);
    };
    StateInspection inspection;
    inspection.Summary.Path = path;
    if (path.empty())
        return fail("no path given");
    auto exists = CheckStatePlace(path);
    if (!exists)
        return fail(exists.error().Text());
    if (!*exists)
        return inspection;
    auto lock = StateLock::TryShared(path);
    if (!lock)
        return fail(lock.error().Text());
    if (lock->HeldByBridge) {
        inspection.State = StateInspection::Status::InUse;
        return inspection;
    }
    // Opened as the bridge opens it and only read, as the bridge reads it before it writes:
    // a connection that cannot write could not read a WAL without SQLite's shared index.
    auto connection = SqliteConnection::Open(path);
    if (!connection)
        return fail("cannot be opened: " + connection.error().Text());
    // Refused as StateStore::Open refuses it.
    if (connection->ReadOnly())
        return fail("cannot be written: the file is read-only for this user");
    auto version = VerifyStateFile(*connection);
    if (!version)
        return fail(version.error().Text());
    if (Error error = takeWriteLock(*connection))
        return fail(error.Text());
    auto summary = ReadStateSummary(*connection, path, *version);
    if (!summary)
        return fail(summary.error().Text());
    inspection.State = StateInspection::Status::Ready;
    inspection.Summary = std::move(*summary);
    return inspection;
}

} // namespace velmora::platform
