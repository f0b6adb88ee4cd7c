#pragma once

#include "platform/base/result.h"
#include "platform/delivery/repeat_policy.h"
#include "platform/discord/discord_payload.h"
#include "platform/discord/discord_rate_limiter.h"
#include "platform/discord/discord_webhook.h"
#include "platform/http/http_client.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {

// "DiscordBot (<project address>, <version>)", the user agent Discord asks of bots.
std::string DefaultDiscordUserAgent();

struct DiscordRestSettings {
    std::string ApiBase;       // "https://discord.com/api", no trailing slash
    std::string Authorization; // "Bot <token>"
    std::string UserAgent = DefaultDiscordUserAgent();
    // Per attempt, for the answer; an upload gets a second per UploadRate bytes on top.
    std::chrono::seconds Timeout{20};
    std::uint64_t UploadRate =
        std::uint64_t{64} * 1024; // bytes per second the slowest link is granted
    int BadGatewayRetries = 3;    // repeats of GET /gateway after a 502
    // Longest total wait of one message post on repeats (back-off, 429 holds); the waits for an
    // announced allowance do not count.
    std::chrono::seconds RetryLimit{300};
    // Observers for metrics, called on the posting thread: each repeat, and the time spent held
    // by rate limits (429s and used-up allowances).
    std::function<void()> OnRepeat;
    std::function<void(std::chrono::steady_clock::duration)> OnRateLimitWait;
    // Clock and sleep of the repeats, and of the rate limiter's waits; tests move time.
    RepeatTiming Timing = RepeatTiming::System();
    std::optional<DiscordRateLimiter::Timing> LimiterTiming;
};

// One attachment of a create-message request.
struct DiscordFilePart {
    std::string FileName; // as displayed; escaped here
    int Fd = -1;          // open for reading, owned by the caller
};

// The REST side of the Discord client (API version 9). Announced per-route allowances are
// always waited for (that is not a repeat). A message post carries a nonce Discord enforces, so
// the repeat policy repeats it after any transient failure (a transport failure, 429, any 5xx)
// with back-off, until its waits (429 holds included) would pass RetryLimit; every wait of a
// second or more and every repeat is logged. A GET (GET /gateway, the check's reads) waits out
// 429s and repeats a 502 BadGatewayRetries times, as the policy's reads do. Error texts never hold
// the authorization value. All operations are safe to call from several threads at once.
class DiscordRest {
public:
    DiscordRest(std::shared_ptr<HttpClient> http, DiscordRestSettings settings);

    // POST /channels/{channelID}/messages with a JSON body; a fresh nonce is added when the
    // message has none. Fails with "HTTP <code> <reason>, <body>" for a status other than 200,
    // 201 or 204, "Exceeded Max retries HTTP <code> <reason>, <body>" when the repeats of a 5xx
    // use up the retry limit, the transport's error, or a note that the route is rate limited
    // for longer than the retry limit.
    // createdID, when given, receives the created message's id (empty when the answer names
    // none).
    Error CreateMessage(const std::string& channelID, const DiscordMessage& message,
                        std::string* createdID = nullptr);

    // The same post as multipart: "payload_json" then files[0], files[1]... streamed from their
    // descriptors, each rewound to its start before a repeat. Errors as for CreateMessage, and
    // a descriptor that cannot be rewound.
    Error CreateMessageWithFiles(const std::string& channelID, const DiscordMessage& message,
                                 const std::vector<DiscordFilePart>& files,
                                 std::string* createdID = nullptr);

    // PATCH /channels/{channelID}/messages/{messageID} with new content; DELETE of the same.
    // 429s are waited out, nothing else is repeated. Errors as for CreateMessage ("HTTP 404 Not
    // Found, {...10008...}" for a message gone).
    Error EditMessage(const std::string& channelID, const std::string& messageID,
                      const std::string& content, bool suppressMentions);
    Error DeleteMessage(const std::string& channelID, const std::string& messageID);
    // PUT (add) or DELETE (remove) of the bot's own reaction with a Unicode emoji:
    // /channels/{channelID}/messages/{messageID}/reactions/{emoji, URL-encoded}/@me. Repeated
    // as a post is (either done twice is the same), under the reaction routes' own rate limits.
    // Errors as for CreateMessage ("HTTP 400 Bad Request, {...10014...}" for an unknown emoji).
    Error ReactToMessage(const std::string& channelID, const std::string& messageID,
                         const std::string& emoji, bool add);

    // A webhook's address: its id and token (a secret, never logged: the caller registers it
    // with the logger's secrets, which redact it in every line that shows a route).
    struct Webhook {
        std::string ID;
        std::string Token;
    };
    // POST /webhooks/{id}/{token}?wait=true with a JSON body, under the same rate limits and
    // repeats as CreateMessage; returns the created message's id (empty when a success answer
    // does not name it). Executing a webhook takes no
    // nonce: a repeat after a post whose answer was lost may post it twice. Sent without the
    // bot's Authorization, which the webhook's token replaces. Errors as for CreateMessage.
    Result<std::string> ExecuteWebhook(const Webhook& webhook, const WebhookMessage& message);
    // The same post as multipart, with files as CreateMessageWithFiles sends them.
    Result<std::string> ExecuteWebhookWithFiles(const Webhook& webhook,
                                                const WebhookMessage& message,
                                                const std::vector<DiscordFilePart>& files);
    // PATCH /webhooks/{id}/{token}/messages/{messageID}: the content of a message the webhook
    // posted. Repeated as a post is (an edit done twice is the same edit).
    Error EditWebhookMessage(const Webhook& webhook, const std::string& messageID,
                             const WebhookMessage& message);
    // DELETE /webhooks/{id}/{token}/messages/{messageID}. A message already gone (404 Unknown
    // Message) counts as deleted.
    Error DeleteWebhookMessage(const Webhook& webhook, const std::string& messageID);
    // POST of a JSON body to any API path with the bot's authorization, repeated like GET
    // (429s waited out): the body of the answer.
    Result<std::string> Post(const std::string& path, const std::string& json);

    // GET /gateway: the WebSocket address to connect to.
    Result<std::string> GatewayUrl();

    const DiscordRestSettings& Settings() const { return settings_; }

    // One GET of an API path under the rate limiter, never repeated: for a caller that repeats
    // through a RepeatPolicy budget of its own (the catch-up's reads). An announced allowance is
    // waited for; a route held after a 429 is not: the attempt then fails as rate limited with
    // the hold that is left. A 429 holds the route for what it asks. The body is refused past
    // maxBodyBytes (0: the client's limit). Returns a 200 answer; anything else fails with the
    // texts of Get, and failure says what went wrong for the caller's budget.
    Result<HttpResponse> GetOnce(const std::string& path, std::uint64_t maxBodyBytes,
                                 AttemptFailure& failure);

    // GET of any API path ("/users/@me"): the body of a 200 answer. Errors as for CreateMessage.
    Result<std::string> Get(const std::string& path);
    // A nonce no other post of this process has used: at most 25 characters.
    std::string NewNonce();
    // Requests waiting for a rate limit go on at once, now and later (their transfers are
    // cancelled too, at a stop). Safe from any thread.
    void InterruptWaits() { limiter_.Interrupt(); }

private:
    HttpRequest prepare(const std::string& method, const std::string& path,
                        HttpRequest request) const;
    Result<HttpResponse> perform(const std::string& method, const std::string& path,
                                 HttpRequest request);
    Result<HttpResponse> deliver(const std::string& path, HttpRequest request,
                                 const std::vector<int>& rewindFds) {
        return deliver("POST", path, std::move(request), rewindFds);
    }
    Result<HttpResponse> deliver(const std::string& method, const std::string& path,
                                 HttpRequest request, const std::vector<int>& rewindFds);
    // The multipart body of a post: payload_json, then the files; the time limit grown for them.
    HttpRequest uploadRequest(std::string payloadJson, const std::vector<DiscordFilePart>& files,
                              std::vector<int>& fds) const;

    std::shared_ptr<HttpClient> http_;
    const DiscordRestSettings settings_;
    const RepeatPolicy policy_;
    DiscordRateLimiter limiter_;
    const std::string noncePrefix_;
    std::atomic<std::uint64_t> nonceCounter_{0};
};

} // namespace velmora::platform
