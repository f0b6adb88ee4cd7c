#include "platform/state/sqlite_message_map.h"

#include "platform/state/sqlite_connection.h"

#include <algorithm>
#include <charconv>

namespace velmora::platform {
namespace {

// Each copy as its length, ":" and "<kind><key>": any byte may occur in a key.
void appendField(std::string& out, const std::string& field) {
    out += std::to_string(field.size());
    out += ':';
    out += field;
}

Error bindAll(SqliteStatement& statement, std::initializer_list<std::string_view> values) {
    int index = 1;
    for (std::string_view value : values) {
        if (Error error = statement.Bind(index++, value))
            return error;
    }
    return {};
}

// Counts once, then follows the changes: a count(*) per relay would read the whole table.
Result<std::size_t> countLocked(SqliteConnection& connection, std::optional<std::size_t>& count) {
    if (!count) {
        auto counted = connection.QueryInt("SELECT count(*) FROM message_map");
        if (!counted)
            return counted.error();
        count = static_cast<std::size_t>(*counted);
    }
    return *count;
}

Error forgetLocked(SqliteConnection& connection, const std::string& source,
                   std::optional<std::size_t>& count) {
    for (const char* sql : {"DELETE FROM message_copies WHERE source = ?1",
                            "DELETE FROM message_map WHERE source = ?1"}) {
        auto statement = connection.Prepare(sql, false);
        if (!statement)
            return statement.error();
        if (Error error = bindAll(*statement, {source}))
            return error;
        if (Error error = statement->Run())
            return error;
    }
    if (count)
        *count -= std::min<std::size_t>(*count, sqlite3_changes64(connection.Get()));
    return {};
}

Error evictLocked(SqliteConnection& connection, std::size_t limit,
                  std::optional<std::size_t>& count) {
    auto rows = countLocked(connection, count);
    if (!rows)
        return rows.error();
    if (*rows <= limit)
        return {};
    const auto excess = static_cast<std::int64_t>(*rows - limit);
    for (const char* sql :
         {"DELETE FROM message_copies WHERE source IN (SELECT source FROM message_map "
          "ORDER BY rowid LIMIT ?1)",
          "DELETE FROM message_map WHERE rowid IN (SELECT rowid FROM message_map "
          "ORDER BY rowid LIMIT ?1)"}) {
        auto statement = connection.Prepare(sql, false);
        if (!statement)
            return statement.error();
        if (Error error = statement->Bind(1, excess))
            return error;
        if (Error error = statement->Run())
            return error;
    }
    count = limit;
    return {};
}

} // namespace

std::string PackCopies(const std::vector<MappedCopy>& copies) {
    std::string out;
    for (const MappedCopy& copy : copies)
        appendField(out, std::string(1, copy.Kind) + copy.Key);
    return out;
}

std::optional<std::vector<MappedCopy>> UnpackCopies(const std::string& packed) {
    std::vector<MappedCopy> copies;
    std::string_view rest = packed;
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        std::size_t length = 0;
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + colon, length);
        if (colon == std::string_view::npos || ec != std::errc() || end != rest.data() + colon ||
            length == 0 || rest.size() - colon - 1 < length)
            return std::nullopt;
        std::string_view field = rest.substr(colon + 1, length);
        copies.push_back({std::string(field.substr(1)), field.front()});
        rest.remove_prefix(colon + 1 + length);
    }
    return copies;
}

Error SqliteMessageMap::Record(const MessageMapping& mapping) {
    const std::size_t limit = store_->MessageCacheLimit();
    Error error = store_->Transact([&](SqliteConnection& connection, const SecretCodec& codec) {
        if (auto counted = countLocked(connection, count_); !counted)
            return counted.error();
        if (Error forgotten = forgetLocked(connection, mapping.Source, count_))
            return forgotten;
        auto insert = connection.Prepare("INSERT INTO message_map (source, sender, quote, digest, "
                                         "copies) VALUES (?1, ?2, ?3, ?5, ?4)",
                                         false);
        if (!insert)
            return insert.error();
        const std::string sender = codec.Encode(mapping.Sender);
        const std::string quote = codec.Encode(mapping.Quote);
        const std::string copies = PackCopies(mapping.Copies);
        if (Error bound = bindAll(*insert, {mapping.Source, sender, quote, copies}))
            return bound;
        if (Error bound = insert->Bind(5, static_cast<std::int64_t>(mapping.Digest)))
            return bound;
        if (Error run = insert->Run())
            return run;
        ++*count_;
        for (const MappedCopy& copy : mapping.Copies) {
            auto add = connection.Prepare("INSERT INTO message_copies (copy, source) VALUES "
                                          "(?1, ?2) ON CONFLICT (copy) DO UPDATE SET source = "
                                          "excluded.source",
                                          false);
            if (!add)
                return add.error();
            if (Error bound = bindAll(*add, {copy.Key, mapping.Source}))
                return bound;
            if (Error run = add->Run())
                return run;
        }
        return evictLocked(connection, limit, count_);
    });
    if (error) {
        count_.reset(); // rolled back: counted again next time
        return Error::Fail("cannot map message " + mapping.Source + ": " + error.Text());
    }
    return {};
}

Result<std::optional<MessageMapping>> SqliteMessageMap::Lookup(const std::string& key,
                                                               bool* asCopy) const {
    std::optional<MessageMapping> found;
    bool copy = false;
    Error error = store_->Transact([&](SqliteConnection& connection, const SecretCodec& codec) {
        std::string source = key;
        for (int attempt = 0; attempt < 2 && !found; ++attempt) {
            if (attempt == 1) {
                auto owner =
                    connection.Prepare("SELECT source FROM message_copies WHERE copy = ?1", false);
                if (!owner)
                    return owner.error();
                if (Error bound = bindAll(*owner, {key}))
                    return bound;
                auto row = owner->Step();
                if (!row)
                    return row.error();
                if (!*row)
                    return Error();
                source = owner->Text(0);
                copy = true;
            }
            auto read = connection.Prepare(
                "SELECT sender, quote, digest, copies FROM message_map WHERE source = ?1", false);
            if (!read)
                return read.error();
            if (Error bound = bindAll(*read, {source}))
                return bound;
            auto row = read->Step();
            if (!row)
                return row.error();
            if (!*row)
                continue;
            auto copies = UnpackCopies(read->Text(3));
            if (!copies)
                return Error::Fail("the copies of " + source + " cannot be read");
            found = MessageMapping{source, std::move(*copies), codec.Decode(read->Text(0)),
                                   codec.Decode(read->Text(1)),
                                   static_cast<std::uint64_t>(read->Int(2))};
        }
        return Error();
    });
    if (error)
        return Error::Fail("cannot read the message map: " + error.Text());
    if (asCopy)
        *asCopy = copy;
    return found;
}

Result<std::vector<std::string>> SqliteMessageMap::Sources(const std::string& prefix) const {
    std::vector<std::string> sources;
    Error error = store_->Transact([&](SqliteConnection& connection, const SecretCodec&) {
        // substr rather than LIKE: a prefix holding % or _ matches only itself.
        auto read = connection.Prepare(
            "SELECT source FROM message_map WHERE substr(source, 1, length(?1)) = ?1", false);
        if (!read)
            return read.error();
        if (Error bound = bindAll(*read, {prefix}))
            return bound;
        for (;;) {
            auto row = read->Step();
            if (!row)
                return row.error();
            if (!*row)
                return Error();
            sources.push_back(read->Text(0));
        }
    });
    if (error)
        return Error::Fail("cannot read the message map: " + error.Text());
    return sources;
}

Error SqliteMessageMap::Forget(const std::string& source) {
    Error error = store_->Transact([&](SqliteConnection& connection, const SecretCodec&) {
        return forgetLocked(connection, source, count_);
    });
    if (error) {
        count_.reset();
        return Error::Fail("cannot unmap message " + source + ": " + error.Text());
    }
    return {};
}

Result<std::size_t> SqliteMessageMap::Size() const {
    std::size_t size = 0;
    Error error = store_->Transact([&](SqliteConnection& connection, const SecretCodec&) {
        auto count = countLocked(connection, count_);
        if (!count)
            return count.error();
        size = *count;
        return Error();
    });
    if (error)
        return error;
    return size;
}

} // namespace velmora::platform
