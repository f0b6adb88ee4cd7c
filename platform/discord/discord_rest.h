#pragma once

#include "platform/discord/discord_payload.h"
#include "platform/discord/discord_rate_limiter.h"
#include "platform/http/http_client.h"
#include "platform/base/result.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace velmora::platform {

// "DiscordBot (<project address>, <version>)", the user agent Discord asks of bots.
std::string DefaultDiscordUserAgent();

struct DiscordRestSettings {
    std::string ApiBase;       // "https://discord.com/api", no trailing slash
    std::string Authorization; // "Bot <token>"
    std::string UserAgent = DefaultDiscordUserAgent();
    std::chrono::seconds Timeout{20}; // per attempt, upload included
    int BadGatewayRetries = 3;        // repeats after a 502
};

// One attachment of a create-message request.
struct DiscordFilePart {
    std::string FileName; // as displayed; escaped here
    int Fd = -1;          // open for reading, owned by the caller
};

// The REST side of the Discord client (API version 9). A 429 is repeated after the wait the
// service names, as often as it takes; announced per-route allowances are waited for; a 502 is
// repeated BadGatewayRetries times. Error texts never hold the authorization value. All
// operations are safe to call from several threads at once.
class DiscordRest {
public:
    DiscordRest(std::shared_ptr<HttpClient> http, DiscordRestSettings settings);

    // POST /channels/{channelID}/messages with a JSON body. Fails with "HTTP <code> <reason>,
    // <body>" for a status other than 200, 201 or 204, "Exceeded Max retries HTTP 502 Bad
    // Gateway, <body>" when the 502 repeats are used up, or the transport's error.
    Error CreateMessage(const std::string& channelID, const DiscordMessage& message);

    // The same post as multipart: "payload_json" then files[0], files[1]... streamed from their
    // descriptors, each rewound to its start before a repeat. Errors as for CreateMessage, and
    // a descriptor that cannot be rewound.
    Error CreateMessageWithFiles(const std::string& channelID, const DiscordMessage& message,
                                 const std::vector<DiscordFilePart>& files);

    // GET /gateway: the WebSocket address to connect to.
    Result<std::string> GatewayUrl();

    // GET of any API path ("/users/@me"): the body of a 200 answer. Errors as for CreateMessage.
    Result<std::string> Get(const std::string& path);

private:
    Result<HttpResponse> perform(const std::string& method, const std::string& path,
                                 HttpRequest request, const std::vector<int>& rewindFds);

    std::shared_ptr<HttpClient> http_;
    const DiscordRestSettings settings_;
    DiscordRateLimiter limiter_;
};

} // namespace velmora::platform
