#pragma once

#include "platform/discord/gateway/discord_gateway.h"
#include "src/bridge/bridge.h"

#include <string>

namespace velmora {

// Filters one message-create event and hands an accepted one to forward: bot authors and
// other channels (when channelID is set) are dropped; attachment URLs keep their order.
void handleDiscordMessage(const std::string& channelID, const DiscordForward& forward,
                          const platform::DiscordMessageCreate& message);

} // namespace velmora
