#pragma once

#include "platform/state/sqlite_message_map.h"
#include "src/delivery/conversation.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora {

using platform::MappedCopy;
using platform::MessageMapping;

// The first 80 code points of text on one line (line breaks as spaces), "…" when cut: what a
// reply to a message the map does not know quotes of it.
std::string quoteStart(std::string_view text);
// FNV-1a of text: tells an edit that left the text as it was.
std::uint64_t textDigest(std::string_view text);

// What each relayed message became on the other side, so that its edits, deletions, replies and
// reactions find their copies; kept only while RELAY_EDITS, RELAY_REPLIES or RELAY_REACTIONS is
// on. Bounded: past
// the limit the oldest mapping is evicted and then behaves as never stored. With a state file
// the mappings are kept there (bounded the same way), so they outlive a restart. A failed write
// or read is logged and reads as absent. Safe for concurrent use.
class MessageMap {
public:
    explicit MessageMap(std::size_t limit);
    // Kept in the state file; the store must outlive the map.
    explicit MessageMap(platform::StateStore& store);

    // Stores the mapping; one of the same source is replaced and counts as newest.
    void Record(MessageMapping mapping);
    struct Found {
        MessageMapping Mapping;
        bool AsCopy = false; // key named one of its copies, not its source
    };
    // The mapping whose source is key, else the one with key among its copies.
    std::optional<Found> Lookup(const std::string& key) const;
    void Forget(const std::string& source);
    // The sources of every mapping whose source key starts with prefix, in no order; none when
    // the state file cannot be read (logged).
    std::vector<std::string> Sources(const std::string& prefix) const;
    std::size_t Size() const;

private:
    struct Entry {
        MessageMapping Mapping;
        std::list<std::string>::iterator Age;
    };
    void forgetLocked(const std::string& source);

    const std::size_t limit_ = 0;
    std::optional<platform::SqliteMessageMap> stored_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;      // guarded by mu_
    std::unordered_map<std::string, std::string> owners_; // guarded by mu_: copy -> source
    std::list<std::string> order_;                        // guarded by mu_: oldest first
};

} // namespace velmora
