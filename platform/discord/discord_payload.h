#pragma once

#include "platform/base/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// A create-message request.
struct DiscordMessage {
    std::string Content; // the "content" key is left out when empty
    // Sends "allowed_mentions": {"parse": []} so the text pings no one. Off by default: relayed
    // text gets the service's own mention handling.
    bool SuppressMentions = false;
    // At most 25 characters; sent with "enforce_nonce": true, so Discord answers a repeat of the
    // request with the message it already created instead of creating another.
    std::string Nonce;
    // Set: the post answers that message of its channel, as a reply ("message_reference" with
    // "fail_if_not_exists": false, so a message deleted meanwhile leaves a plain post).
    std::string ReplyTo;
};

// The JSON object of a create-message request: "content" (when not empty), "tts": false, when
// asked "allowed_mentions", and with a nonce "nonce" and "enforce_nonce": true. The same object
// goes into the payload_json part of uploads.
std::string EncodeCreateMessage(const DiscordMessage& message);

// The JSON object of an edit: "content", and when asked "allowed_mentions".
std::string EncodeEditMessage(const std::string& content, bool suppressMentions);

// The "id" of a created message's answer; empty when the body holds none, or one that is not
// digits.
std::string DecodeMessageID(std::string_view body);

// What a 429 reply body says; fields stay empty when the body is not the expected object.
struct DiscordRateLimitBody {
    std::optional<double> RetryAfter; // seconds, with a fraction
    bool Global = false;
};
DiscordRateLimitBody DecodeRateLimitBody(std::string_view body);

// The "url" of a GET /gateway reply.
Result<std::string> DecodeGatewayUrl(std::string_view body);

} // namespace velmora::platform
