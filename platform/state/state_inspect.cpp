#include "platform/state/state_inspect.h"

#include "platform/state/sqlite_connection.h"
#include "platform/state/state_lock.h"
#include "platform/state/state_place.h"
#include "platform/state/state_schema.h"

namespace velmora::platform {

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
    auto version = VerifyStateFile(*connection, !connection->ReadOnly());
    if (!version)
        return fail(version.error().Text());
    auto summary = ReadStateSummary(*connection, path, *version);
    if (!summary)
        return fail(summary.error().Text());
    inspection.State = StateInspection::Status::Ready;
    inspection.Summary = std::move(*summary);
    return inspection;
}

} // namespace velmora::platform
