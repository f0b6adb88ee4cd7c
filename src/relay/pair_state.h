#pragma once

#include "platform/state/state_store.h"
#include "src/delivery/route_table.h"

namespace velmora {

// The state file and the one pair: without routes, what the pair's destinations stand for is
// written to it; with routes, what a file of one pair still holds (relays waiting for
// "main_channel", "reaction_channel" or "telegram_chat", mappings without a destination) is
// handed to the destinations of the channels and the chat the pair named: recorded by this build
// without routes, otherwise the channel whose newest message is noted, or the one route of a
// table of one. What cannot be told stays in the file as it is, with a line.
void adoptPairState(platform::StateStore& state, const RouteTable& routes);

} // namespace velmora
