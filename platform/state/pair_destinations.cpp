#include "platform/state/pair_destinations.h"

#include "platform/state/sqlite_connection.h"

#include <sqlite3.h>

namespace velmora::platform {
namespace {

// Rows of (text, text) or (text) read from constant SQL.
Result<std::vector<std::pair<std::string, std::string>>> readPairs(SqliteConnection& connection,
                                                                   const char* sql, bool two) {
    auto statement = connection.Prepare(sql, false);
    if (!statement)
        return statement.error();
    std::vector<std::pair<std::string, std::string>> rows;
    for (;;) {
        auto row = statement->Step();
        if (!row)
            return row.error();
        if (!*row)
            return rows;
        rows.emplace_back(statement->Text(0), two ? statement->Text(1) : std::string());
    }
}

Error runBound(SqliteConnection& connection, const char* sql,
               std::initializer_list<std::string_view> values, std::size_t* changed = nullptr) {
    auto statement = connection.Prepare(sql, false);
    if (!statement)
        return statement.error();
    int index = 1;
    for (std::string_view value : values) {
        if (Error error = statement->Bind(index++, value))
            return error;
    }
    if (Error error = statement->Run())
        return error;
    if (changed)
        *changed += static_cast<std::size_t>(sqlite3_changes(connection.Get()));
    return {};
}

} // namespace

Error RecordPairTargets(StateStore& store, const PairTargets& targets) {
    return store.Transact([&](SqliteConnection& connection, const SecretCodec&) -> Error {
        for (const auto& [name, target] : targets) {
            if (target.empty())
                continue;
            if (Error error = runBound(connection,
                                       "INSERT INTO pair_destinations (name, target) VALUES (?1, "
                                       "?2) ON CONFLICT (name) DO UPDATE SET target = "
                                       "excluded.target",
                                       {name, target}))
                return error;
        }
        return {};
    });
}

Result<PairTargets> ReadPairTargets(StateStore& store) {
    PairTargets targets;
    Error failed = store.Transact([&](SqliteConnection& connection, const SecretCodec&) -> Error {
        auto rows = readPairs(connection, "SELECT name, target FROM pair_destinations", true);
        if (!rows)
            return rows.error();
        targets.insert(rows->begin(), rows->end());
        return {};
    });
    if (failed)
        return failed;
    return targets;
}

Result<std::vector<std::string>> NotedDiscordChannels(StateStore& store) {
    std::vector<std::string> channels;
    Error failed = store.Transact([&](SqliteConnection& connection, const SecretCodec&) -> Error {
        auto rows = readPairs(connection, "SELECT channel_id FROM discord_newest", false);
        if (!rows)
            return rows.error();
        for (auto& row : *rows)
            channels.push_back(std::move(row.first));
        return {};
    });
    if (failed)
        return failed;
    return channels;
}

Result<std::size_t> AdoptPairRows(StateStore& store, const PairAdoption& adoption) {
    std::size_t changed = 0;
    Error failed = store.Transact([&](SqliteConnection& connection, const SecretCodec&) -> Error {
        for (const auto& [from, to] : adoption.Renames) {
            // A relay queued under both names (it cannot be, but) stays under the old one.
            if (Error error = runBound(connection,
                                       "UPDATE OR IGNORE outbox SET destination = ?2 WHERE "
                                       "destination = ?1",
                                       {from, to}, &changed))
                return error;
        }
        for (const auto& [prefix, suffix] : adoption.MapSuffixes) {
            std::size_t mapped = 0;
            // The copies' records first, while their sources still read as before.
            for (const char* sql :
                 {"UPDATE message_copies SET source = source || ?2 WHERE substr(source, 1, "
                  "length(?1)) = ?1 AND instr(source, ?3) = 0",
                  "UPDATE OR IGNORE message_map SET source = source || ?2 WHERE substr(source, "
                  "1, length(?1)) = ?1 AND instr(source, ?3) = 0"}) {
                mapped = 0;
                if (Error error =
                        runBound(connection, sql, {prefix, suffix, adoption.Separator}, &mapped))
                    return error;
            }
            changed += mapped;
        }
        return {};
    });
    if (failed)
        return failed;
    return changed;
}

} // namespace velmora::platform
