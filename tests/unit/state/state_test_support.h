#pragma once

// A fresh folder under the temporary directory for each test, removed with everything in it.

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace velmora::testsupport {

class TempFolder {
public:
    TempFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "velmora_state_XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string File(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Runs SQL on a file with a plain connection, as another program would.
inline void RunSql(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : "cannot open";
        sqlite3_close(db);
        throw std::runtime_error(message);
    }
    sqlite3_close(db);
}

// The tables of the first schema as it shipped (the later ones add to them).
inline const std::string kFirstSchemaTables = R"sql(
CREATE TABLE message_cache (chat_id INTEGER NOT NULL, message_id INTEGER NOT NULL,
    sender TEXT NOT NULL, text TEXT NOT NULL, media TEXT NOT NULL, UNIQUE (chat_id, message_id));
CREATE TABLE outbox (sequence INTEGER PRIMARY KEY, destination TEXT NOT NULL,
    source_key TEXT NOT NULL, nonce TEXT NOT NULL, payload TEXT NOT NULL,
    received_ms INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0,
    UNIQUE (destination, source_key));
CREATE INDEX outbox_order ON outbox (destination, sequence);
CREATE TABLE discord_newest (channel_id TEXT PRIMARY KEY, message_id INTEGER NOT NULL)
    WITHOUT ROWID;
)sql";

} // namespace velmora::testsupport
