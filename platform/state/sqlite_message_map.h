#pragma once

#include "platform/base/result.h"
#include "platform/state/state_store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {

// One message the bridge made from a relayed one. Key names it on its side ("ds:<id>",
// "tg:<chat>:<id>"); Kind is the maker's own letter (how it was made, what it holds).
struct MappedCopy {
    std::string Key;
    char Kind = 0;
    bool operator==(const MappedCopy&) const = default;
};

// What a relayed message became on the other side, and what a reply quoting it needs.
struct MessageMapping {
    std::string Source;             // the relayed message's key
    std::vector<MappedCopy> Copies; // in the order they were made
    std::string Sender;             // its sender label
    std::string Quote;              // the start of its text
    std::uint64_t Digest = 0;       // of its text, to tell an edit that changed nothing
    bool operator==(const MessageMapping&) const = default;
};

// The message map kept in the state file, bounded by the store's MessageCacheLimit with the
// oldest mapping evicted. Safe for concurrent use, as the store is.
class SqliteMessageMap {
public:
    // The store must outlive the map.
    explicit SqliteMessageMap(StateStore& store) : store_(&store) {}

    // Stores the mapping; one of the same source is replaced and the mapping is the newest. A
    // copy key another mapping held moves to this one.
    Error Record(const MessageMapping& mapping);
    // The mapping whose source is key, else the one holding key as a copy; asCopy tells which.
    Result<std::optional<MessageMapping>> Lookup(const std::string& key, bool* asCopy) const;
    Error Forget(const std::string& source);
    // The sources of every mapping whose source key starts with prefix ("ds:"), in no order.
    Result<std::vector<std::string>> Sources(const std::string& prefix) const;
    Result<std::size_t> Size() const;

private:
    StateStore* store_;
    // The mappings stored, once counted; read and written only under the store's lock (in
    // Transact), unknown again after a failed write.
    mutable std::optional<std::size_t> count_;
};

// Copies as one text ("<kind><key>" fields) and back; nothing for a text that is no such list.
std::string PackCopies(const std::vector<MappedCopy>& copies);
std::optional<std::vector<MappedCopy>> UnpackCopies(const std::string& packed);

} // namespace velmora::platform
