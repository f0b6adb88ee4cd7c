#pragma once

#include "platform/base/result.h"
#include "platform/discord/gateway/discord_gateway.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// Gateway opcodes the client sends or handles.
inline constexpr int kOpDispatch = 0;
inline constexpr int kOpHeartbeat = 1;
inline constexpr int kOpIdentify = 2;
inline constexpr int kOpResume = 6;
inline constexpr int kOpReconnect = 7;
inline constexpr int kOpInvalidSession = 9;
inline constexpr int kOpHello = 10;
inline constexpr int kOpHeartbeatAck = 11;

// The outer object of every gateway payload.
struct GatewayEnvelope {
    int Op = -1;
    std::optional<std::int64_t> Sequence; // "s", set on dispatches
    std::string Type;                     // "t", the dispatch event name
    boost::json::value Data;              // "d", decoded by the functions below per opcode
};

// Fails for text that is not a JSON object with an integer "op", or whose "s" or "t" have
// the wrong type.
Result<GatewayEnvelope> DecodeGatewayEnvelope(std::string_view text);

// Hello: d.heartbeat_interval, which must be between 1 s and 10 minutes.
Result<std::chrono::milliseconds> DecodeHello(const boost::json::value& data);

struct GatewayReady {
    std::string SessionID;
    std::string ResumeGatewayUrl; // empty when the server sent none
    std::string UserID;           // user.id, the bot's own; empty when absent
};
// READY: d.session_id (required) and d.resume_gateway_url.
Result<GatewayReady> DecodeReady(const boost::json::value& data);

// MESSAGE_CREATE. Absent or null fields take their empty value; a field of the wrong type
// fails the whole message, except in attachments: one that is not an object or whose url is
// not a string, or an "attachments" that is not an array, is left out with a log line; so is,
// without one, a mention that is not an object with a string id. Stickers, embeds and the poll
// as DecodeMessageForms reads them; a forward's snapshots decoded as messages, one that cannot
// be read left out with a line.
Result<DiscordMessageRecord> DecodeMessageCreate(const boost::json::value& data);

// About how many bytes a decoded message holds: its texts, lists and records. Pure.
std::size_t MessageBytes(const DiscordMessageRecord& message);

// MESSAGE_UPDATE: as MESSAGE_CREATE, HasContent false when "content" is absent.
Result<DiscordMessageRecord> DecodeMessageUpdate(const boost::json::value& data);
// MESSAGE_DELETE (id, channel_id) and MESSAGE_DELETE_BULK (ids, channel_id).
Result<DiscordMessageRecord> DecodeMessageDelete(const boost::json::value& data, bool bulk);

// MESSAGE_REACTION_ADD, MESSAGE_REACTION_REMOVE, MESSAGE_REACTION_REMOVE_EMOJI and
// MESSAGE_REACTION_REMOVE_ALL, by the event's name (user_id, channel_id, message_id, emoji.id and
// emoji.name, as each has them); a field of the wrong type fails the event. Nothing for a name
// that is none of them.
bool IsReactionEvent(std::string_view type);
Result<DiscordMessageRecord> DecodeReaction(const boost::json::value& data, std::string_view type);

// Invalid Session: true when d says the session may be resumed.
bool DecodeInvalidSession(const boost::json::value& data);

struct GatewayIdentify {
    std::string Token;
    int Intents = 0;
    int LargeThreshold = 0;
};
// {"op":2,"d":{"token","compress":true,"large_threshold","properties":{os,browser,device},
// "intents"}}
std::string EncodeIdentify(const GatewayIdentify& identify);
// {"op":6,"d":{"token","session_id","seq"}}
std::string EncodeResume(std::string_view token, std::string_view sessionID, std::int64_t seq);
// {"op":1,"d":seq}, d null before the first dispatch.
std::string EncodeHeartbeat(std::optional<std::int64_t> seq);

} // namespace velmora::platform
