#pragma once

#include "platform/base/result.h"
#include "platform/state/sqlite_connection.h"
#include "platform/state/state_summary.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::platform {

// "VLMR" in the header's application id: the mark of a Velmora state database.
inline constexpr std::int64_t kStateApplicationId = 0x564C4D52;
// The schema this build writes; PRAGMA user_version holds a file's.
inline constexpr int kStateSchemaVersion = 5;

// What a file's header and tables say about it.
struct StateFileFacts {
    std::int64_t ApplicationId = 0;
    std::int64_t UserVersion = 0;
    std::vector<std::string> Tables; // every table but SQLite's own
};

// The schema version to migrate from (0: a fresh, empty database), or why the file is not ours
// to use. Pure: decides from the facts alone.
Result<int> ClassifyStateFile(const StateFileFacts& facts);

// Reads the facts without writing anything. A file that is not SQLite, or corrupt, fails here.
Result<StateFileFacts> ReadStateFileFacts(SqliteConnection& connection);

// Fails, writing nothing, unless the file's tables and their columns are exactly those the
// migrations up to `version` make: a marked file holding other tables, or one a hand edited,
// is refused before the bridge writes to it, not by the first statement that meets the gap.
Error CheckStateTables(SqliteConnection& connection, int version);

// PRAGMA quick_check: fails with "corrupt: ..." when the file's pages do not hold together.
Error CheckStateFileIntegrity(SqliteConnection& connection);

// Readies a fresh connection for checking and checks the file, writing nothing: a WAL is not
// folded into the file on close (set NO_CKPT_ON_CLOSE back once the file is known to be ours),
// SQLite's locks are taken once and kept (locking_mode EXCLUSIVE), then the facts, the
// classification and, for a file of ours, its tables and its integrity. The schema version to
// migrate from. exclusive false: SQLite's ordinary locks, for a connection that cannot write (it
// cannot keep a WAL index in memory).
Result<int> VerifyStateFile(SqliteConnection& connection, bool exclusive = true);

// A write the file refused, in the words start-up and --check both use: "locked by another
// program: ..." while another program holds it, "cannot be written: ..." otherwise.
Error WriteRefused(const SqliteConnection& connection, const Error& error);

// Brings the schema from version `from` to kStateSchemaVersion in one transaction, and rewrites
// the application id even when there is nothing to migrate, which proves the file can be
// written before anything depends on it.
Error MigrateStateSchema(SqliteConnection& connection, int from);

// The summary of a verified file at schema version `version` (0: nothing in it yet).
Result<StateSummary> ReadStateSummary(SqliteConnection& connection, const std::string& path,
                                      int version);

} // namespace velmora::platform
