#pragma once

#include "platform/base/result.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

// A channel's webhook as GET /channels/{id}/webhooks and POST /channels/{id}/webhooks give it.
// The token is a secret: whoever holds it may post in the channel.
struct DiscordWebhook {
    std::string ID;
    std::string Token; // only for incoming webhooks, and for application-owned ones only to
                       // their application
    int Type = 0;      // 1 incoming, 2 channel follower, 3 application
    std::string Name;
    std::string ChannelID;
    std::string UserID; // who created it
};

inline constexpr int kIncomingWebhook = 1;

// The list of GET /channels/{id}/webhooks; entries that are not objects are skipped.
Result<std::vector<DiscordWebhook>> DecodeWebhooks(std::string_view body);
// One webhook object (POST /channels/{id}/webhooks). Fails without an id or a token.
Result<DiscordWebhook> DecodeWebhook(std::string_view body);

// The one the bridge posts through: an incoming webhook with a token, created by the bot
// (userID) and named name. Null when there is none.
const DiscordWebhook* FindOwnWebhook(const std::vector<DiscordWebhook>& webhooks,
                                     std::string_view userID, std::string_view name);

// {"name": name}, the body of POST /channels/{id}/webhooks.
std::string EncodeCreateWebhook(std::string_view name);

// An execute-webhook request (POST /webhooks/{id}/{token}) or an edit of its message.
struct WebhookMessage {
    std::string Content;           // left out when empty
    std::string Username;          // the author name shown; left out when empty
    std::string AvatarUrl;         // left out when empty
    bool SuppressMentions = false; // "allowed_mentions": {"parse": []}
};

// The JSON object of an execute request: "content", "username", "avatar_url" when set, "tts":
// false, and allowed_mentions when asked. The same object goes into payload_json of uploads.
std::string EncodeExecuteWebhook(const WebhookMessage& message);
// The JSON object of an edit (PATCH /webhooks/{id}/{token}/messages/{message}): "content",
// always (an empty one clears the text), and allowed_mentions when asked.
std::string EncodeEditWebhookMessage(const WebhookMessage& message);

// Whether a 400 answer's body refuses the request's "username" (a name Discord does not allow
// for webhooks: one holding "discord" or "clyde", say): any body that names the username, as
// Discord's Invalid Form Body names the field and other servers say it in their message.
bool IsUsernameRefusal(std::string_view body);

// The "code" of an error answer ({"message": "Unknown Webhook", "code": 10015}), when it has one.
std::optional<int> DecodeErrorCode(std::string_view body);
inline constexpr int kUnknownWebhook = 10015;
inline constexpr int kUnknownMessage = 10008;
inline constexpr int kInvalidWebhookToken = 50027;

} // namespace velmora::platform
