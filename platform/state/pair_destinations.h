#pragma once

#include "platform/base/result.h"
#include "platform/state/state_store.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace velmora::platform {

// The one pair's destinations by name, each with what it stands for (a channel's digits, a
// chat's id).
using PairTargets = std::map<std::string, std::string>;

// Writes what each name stands for now, replacing what was there; an empty target is left out.
Error RecordPairTargets(StateStore& store, const PairTargets& targets);
// As recorded (nothing for a file of an older build).
Result<PairTargets> ReadPairTargets(StateStore& store);
// The channels whose newest message taken in is noted.
Result<std::vector<std::string>> NotedDiscordChannels(StateStore& store);

// A pair's rows handed to the destinations of routes, in one transaction.
struct PairAdoption {
    // Waiting relays: a destination's name, and the name they wait under from now on.
    std::vector<std::pair<std::string, std::string>> Renames;
    // The message map: a source starting with the first that holds no Separator gets the
    // second appended (so do its copies' records).
    std::vector<std::pair<std::string, std::string>> MapSuffixes;
    std::string Separator;
};
// How many relays and mappings changed hands.
Result<std::size_t> AdoptPairRows(StateStore& store, const PairAdoption& adoption);

} // namespace velmora::platform
