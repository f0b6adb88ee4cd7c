#pragma once

#include "platform/base/result.h"
#include "platform/discord/gateway/discord_gateway.h"

#include <boost/json/value.hpp>

#include <string_view>

namespace velmora::platform {

// Whether DecodeGuildEvent reads dispatches of this type: GUILD_CREATE, GUILD_DELETE,
// CHANNEL_CREATE / UPDATE / DELETE, THREAD_CREATE / UPDATE / DELETE, THREAD_LIST_SYNC and
// GUILD_ROLE_CREATE / UPDATE / DELETE.
bool IsGuildEvent(std::string_view type);

// The channel (thread) and role names such a dispatch gives. A guild that is only unavailable
// (an outage) changes nothing. Fails when "d" is not an object or the guild it concerns has no
// string id; a channel or role without a string id and a non-empty string name is left out,
// and so is a removal without a string id.
Result<DiscordGuildEvent> DecodeGuildEvent(std::string_view type, const boost::json::value& data);

} // namespace velmora::platform
