#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora {

// Who has which reaction on the messages the bridge reacts to for them, so that the bridge's
// own reaction goes only when nobody's of that emoji remains, and so that of several the latest
// added shows where only one can. Kept in memory and bounded: past kMessages the message
// changed least recently is forgotten, and past kActorsPerMessage a message's further reactions
// are counted without their actors. A removal the tally cannot account for (made before the
// start, or of a message forgotten) is reported as such: nobody can tell whether others remain.
// Safe for concurrent use.
class ReactionTally {
public:
    static constexpr std::size_t kMessages = 4096;
    static constexpr std::size_t kActorsPerMessage = 256;

    // actor added emoji on message: true when nobody had it before.
    bool Add(const std::string& message, const std::string& actor, const std::string& emoji);

    struct Removal {
        bool Known = false;    // the tally held the actor's reaction
        bool Vanished = false; // nobody's of that emoji remains
    };
    Removal Remove(const std::string& message, const std::string& actor, const std::string& emoji);

    // The reactions of emoji on message (every emoji's when empty) of every actor whose key ends
    // with actorSuffix gone: false when the tally knew nothing of the message.
    bool Clear(const std::string& message, const std::string& emoji,
               const std::string& actorSuffix);

    // The anonymous totals of a message's reactions, as they are now, replacing the last ones;
    // the emoji that appeared and those that vanished with them, each in byte order.
    struct TotalsChange {
        std::vector<std::string> Appeared;
        std::vector<std::string> Vanished;
    };
    TotalsChange SetTotals(const std::string& message,
                           const std::vector<std::pair<std::string, std::int64_t>>& totals);

    // Where one reaction shows for all: the emoji added last that someone still has, when it
    // differs from the one shown before (empty: none remains); nothing when it stays.
    std::optional<std::string> TakeLatest(const std::string& message);

private:
    struct Emoji {
        std::set<std::string> Actors;
        std::int64_t Unnamed = 0; // anonymous totals, or reactions past the actors' bound
        std::uint64_t AddedAt = 0;
        bool Present() const { return !Actors.empty() || Unnamed > 0; }
    };
    struct Message {
        std::map<std::string, Emoji> Emojis;
        std::size_t Actors = 0;
        std::string Shown;
        std::list<std::string>::iterator Age;
    };
    Message& touch(const std::string& message);
    void dropIfEmpty(const std::string& message, Message& entry);

    std::mutex mu_;
    std::unordered_map<std::string, Message> messages_; // guarded by mu_
    std::list<std::string> order_;                      // guarded by mu_: least recent first
    std::uint64_t clock_ = 0;                           // guarded by mu_
};

} // namespace velmora
