#include "platform/discord/discord_rest.h"

#include "platform/base/log.h"
#include "platform/http/multipart_name.h"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

namespace velmora::platform {
namespace {

constexpr std::string_view kProjectUrl = "https://github.com/velmora/velmora";

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Waits from this long on are logged.
constexpr Clock::duration kLoggedWait = 1s;

std::string secondsText(Clock::duration wait) {
    return fmt::format("{:.1f}", std::chrono::duration<double>(wait).count());
}

std::string randomNoncePrefix() {
    std::random_device device;
    return fmt::format("vm{:08x}", static_cast<std::uint32_t>(device()));
}

std::string base36(std::uint64_t value) {
    std::string digits;
    do {
        digits.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[value % 36]);
        value /= 36;
    } while (value != 0);
    return std::string(digits.rbegin(), digits.rend());
}

bool isSuccess(long status) {
    return status == 200 || status == 201 || status == 204;
}

std::string statusText(const HttpResponse& response) {
    if (response.Reason.empty())
        return fmt::format("HTTP {}", response.Status);
    return fmt::format("HTTP {} {}", response.Status, response.Reason);
}

std::string messagesPath(const std::string& channelID) {
    return "/channels/" + channelID + "/messages";
}

std::string webhookPath(const DiscordRest::Webhook& webhook) {
    return "/webhooks/" + webhook.ID + "/" + webhook.Token;
}

// The message a webhook created: posted even when the answer does not name it (a 204, say), so
// that it is never taken for a failure and posted again.
std::string postedID(const HttpResponse& response) {
    return DecodeMessageID(response.Body);
}

// The body of an error text "HTTP <code> <reason>, <body>".
std::string_view afterStatus(std::string_view text) {
    const std::size_t comma = text.find(", ");
    return comma == std::string_view::npos ? std::string_view() : text.substr(comma + 2);
}

// A webhook's own routes (/webhooks/{id}/{token}...) are authorized by the token in the path;
// the bot's authorization is not sent there.
bool byWebhookToken(std::string_view path) {
    if (!path.starts_with("/webhooks/"))
        return false;
    path.remove_prefix(10);
    const std::size_t slash = path.find('/');
    return slash != std::string_view::npos && slash + 1 < path.size();
}

} // namespace

std::string DefaultDiscordUserAgent() {
    return fmt::format("DiscordBot ({}, {})", kProjectUrl, VELMORA_VERSION);
}

DiscordRest::DiscordRest(std::shared_ptr<HttpClient> http, DiscordRestSettings settings)
    : http_(std::move(http)), settings_(std::move(settings)),
      policy_(settings_.RetryLimit, settings_.Timing),
      limiter_(settings_.LimiterTiming ? *settings_.LimiterTiming
                                       : DiscordRateLimiter::SystemTiming(),
               settings_.Timeout),
      noncePrefix_(randomNoncePrefix()) {}

std::string DiscordRest::NewNonce() {
    // 10 characters of prefix and at most 13 of counter: within Discord's 25.
    return noncePrefix_ + base36(nonceCounter_.fetch_add(1, std::memory_order_relaxed));
}

Error DiscordRest::CreateMessage(const std::string& channelID, const DiscordMessage& message,
                                 std::string* createdID) {
    DiscordMessage post = message;
    if (post.Nonce.empty())
        post.Nonce = NewNonce();
    HttpRequest request;
    request.Headers.push_back({"Content-Type", "application/json"});
    request.Body = EncodeCreateMessage(post);
    auto response = deliver(messagesPath(channelID), std::move(request), {});
    if (response && createdID)
        *createdID = DecodeMessageID(response->Body);
    return response ? Error() : response.error();
}

Error DiscordRest::CreateMessageWithFiles(const std::string& channelID,
                                          const DiscordMessage& message,
                                          const std::vector<DiscordFilePart>& files,
                                          std::string* createdID) {
    DiscordMessage post = message;
    if (post.Nonce.empty())
        post.Nonce = NewNonce();
    std::vector<int> fds;
    HttpRequest request = uploadRequest(EncodeCreateMessage(post), files, fds);
    auto response = deliver(messagesPath(channelID), std::move(request), fds);
    if (response && createdID)
        *createdID = DecodeMessageID(response->Body);
    return response ? Error() : response.error();
}

HttpRequest DiscordRest::uploadRequest(std::string payloadJson,
                                       const std::vector<DiscordFilePart>& files,
                                       std::vector<int>& fds) const {
    HttpRequest request;
    request.Parts.push_back({"payload_json", std::move(payloadJson), "application/json", "", -1});
    std::uint64_t uploadBytes = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        request.Parts.push_back({fmt::format("files[{}]", i), "", "application/octet-stream",
                                 EscapeMultipartFileName(files[i].FileName), files[i].Fd});
        fds.push_back(files[i].Fd);
        struct stat info {};
        if (::fstat(files[i].Fd, &info) == 0 && info.st_size > 0)
            uploadBytes += static_cast<std::uint64_t>(info.st_size);
    }
    // A slow link must not cut a large upload: the answer's limit plus time for the bytes.
    const std::uint64_t rate = std::max<std::uint64_t>(settings_.UploadRate, 1);
    request.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.Timeout) +
                      std::chrono::milliseconds(uploadBytes * 1000 / rate);
    return request;
}

Result<std::string> DiscordRest::ExecuteWebhook(const Webhook& webhook,
                                                const WebhookMessage& message) {
    HttpRequest request;
    request.Headers.push_back({"Content-Type", "application/json"});
    request.Body = EncodeExecuteWebhook(message);
    auto response = deliver(webhookPath(webhook) + "?wait=true", std::move(request), {});
    if (!response)
        return response.error();
    return postedID(*response);
}

Result<std::string>
DiscordRest::ExecuteWebhookWithFiles(const Webhook& webhook, const WebhookMessage& message,
                                     const std::vector<DiscordFilePart>& files) {
    std::vector<int> fds;
    HttpRequest request = uploadRequest(EncodeExecuteWebhook(message), files, fds);
    auto response = deliver(webhookPath(webhook) + "?wait=true", std::move(request), fds);
    if (!response)
        return response.error();
    return postedID(*response);
}

Error DiscordRest::EditWebhookMessage(const Webhook& webhook, const std::string& messageID,
                                      const WebhookMessage& message) {
    HttpRequest request;
    request.Headers.push_back({"Content-Type", "application/json"});
    request.Body = EncodeEditWebhookMessage(message);
    auto response =
        deliver("PATCH", webhookPath(webhook) + "/messages/" + messageID, std::move(request), {});
    return response ? Error() : response.error();
}

Error DiscordRest::EditMessage(const std::string& channelID, const std::string& messageID,
                               const std::string& content, bool suppressMentions) {
    HttpRequest request;
    request.Headers.push_back({"Content-Type", "application/json"});
    request.Body = EncodeEditMessage(content, suppressMentions);
    auto response = perform("PATCH", messagesPath(channelID) + "/" + messageID, std::move(request));
    return response ? Error() : response.error();
}

Error DiscordRest::DeleteMessage(const std::string& channelID, const std::string& messageID) {
    auto response = perform("DELETE", messagesPath(channelID) + "/" + messageID, HttpRequest{});
    return response ? Error() : response.error();
}

Error DiscordRest::ReactToMessage(const std::string& channelID, const std::string& messageID,
                                  const std::string& emoji, bool add) {
    // Every byte but the unreserved ones escaped: the emoji is one path segment.
    std::string encoded;
    for (const unsigned char c : emoji) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            encoded.push_back(static_cast<char>(c));
        else
            encoded += fmt::format("%{:02X}", c);
    }
    const std::string path =
        messagesPath(channelID) + "/" + messageID + "/reactions/" + encoded + "/@me";
    auto response = deliver(add ? "PUT" : "DELETE", path, HttpRequest{}, {});
    return response ? Error() : response.error();
}

Error DiscordRest::DeleteWebhookMessage(const Webhook& webhook, const std::string& messageID) {
    auto response =
        deliver("DELETE", webhookPath(webhook) + "/messages/" + messageID, HttpRequest{}, {});
    // Deleted by someone else meanwhile, or by a repeat whose first answer was lost.
    if (!response && response.error().Text().starts_with("HTTP 404") &&
        DecodeErrorCode(afterStatus(response.error().Text())) == kUnknownMessage)
        return {};
    return response ? Error() : response.error();
}

Result<std::string> DiscordRest::Post(const std::string& path, const std::string& json) {
    HttpRequest request;
    request.Headers.push_back({"Content-Type", "application/json"});
    request.Body = json;
    auto response = perform("POST", path, std::move(request));
    if (!response)
        return response.error();
    return std::move(response->Body);
}

Result<std::string> DiscordRest::GatewayUrl() {
    auto response = perform("GET", "/gateway", HttpRequest{});
    if (!response)
        return response.error();
    return DecodeGatewayUrl(response->Body);
}

Result<std::string> DiscordRest::Get(const std::string& path) {
    auto response = perform("GET", path, HttpRequest{});
    if (!response)
        return response.error();
    return std::move(response->Body);
}

Result<HttpResponse> DiscordRest::GetOnce(const std::string& path, std::uint64_t maxBodyBytes,
                                          AttemptFailure& failure) {
    const DiscordRoute route = MakeDiscordRoute("GET", path);
    HttpRequest request;
    request.MaxBodyBytes = maxBodyBytes;
    request = prepare("GET", path, std::move(request));
    Clock::duration refused{0};
    if (!limiter_.AcquireBefore(route, policy_.Now(), {}, &refused)) {
        failure = {AttemptFailure::RateLimited, 429, refused, {}};
        return Error::Fail(
            fmt::format("rate limited on {} for {} s more", route.Key, secondsText(refused)));
    }
    Result<HttpResponse> result = http_->Perform(request);
    if (!result) {
        limiter_.Update(route, {});
        failure = AttemptFailure::OfTransport(result.error());
        return result.error();
    }
    limiter_.Update(route, ParseRateLimitHeaders(*result));
    if (result->Status == 200)
        return result;
    if (result->Status == 429) {
        const DiscordRetry retry = RetryAfterRateLimited(*result);
        limiter_.Block(route, retry.Wait, retry.Global);
        failure = {AttemptFailure::RateLimited, 429, retry.Wait, {}};
    } else {
        failure = {AttemptFailure::Status, result->Status, std::nullopt, {}};
    }
    return Error::Fail(fmt::format("{}, {}", statusText(*result), result->Body));
}

HttpRequest DiscordRest::prepare(const std::string& method, const std::string& path,
                                 HttpRequest request) const {
    request.Method = method;
    request.Url = settings_.ApiBase + "/v9" + path;
    if (!byWebhookToken(path))
        request.Headers.push_back({"Authorization", settings_.Authorization});
    request.Headers.push_back({"User-Agent", settings_.UserAgent.empty() ? DefaultDiscordUserAgent()
                                                                         : settings_.UserAgent});
    if (request.Timeout.count() == 0)
        request.Timeout = settings_.Timeout;
    return request;
}

Result<HttpResponse> DiscordRest::perform(const std::string& method, const std::string& path,
                                          HttpRequest request) {
    const DiscordRoute route = MakeDiscordRoute(method, path);
    request = prepare(method, path, std::move(request));
    // The policy decides the repeats: 429s as often as they come, a 502 a few times.
    RepeatPolicy::Budget budget =
        policy_.StartRead(RepeatService::Discord, settings_.BadGatewayRetries);
    for (;;) {
        limiter_.Acquire(route);
        Result<HttpResponse> result = http_->Perform(request);
        AttemptFailure failure;
        std::optional<DiscordRetry> retry;
        if (!result) {
            limiter_.Update(route, {});
            failure = AttemptFailure::OfTransport(result.error());
        } else {
            limiter_.Update(route, ParseRateLimitHeaders(*result));
            if (isSuccess(result->Status))
                return result;
            if (result->Status == 429) {
                retry = RetryAfterRateLimited(*result);
                failure.What = AttemptFailure::RateLimited;
                failure.RetryAfter = retry->Wait;
            } else {
                failure.What = AttemptFailure::Status;
                failure.Code = result->Status;
            }
        }
        auto repeat = budget.Next(failure, true);
        if (retry) // Discord names the wait; the next Acquire waits it out
            limiter_.Block(route, repeat ? repeat->After : retry->Wait, retry->Global);
        if (repeat) {
            if (!retry)
                policy_.Sleep(repeat->After);
            continue;
        }
        if (!result)
            return result.error();
        if (result->Status == 502) {
            return Error::Fail(
                fmt::format("Exceeded Max retries {}, {}", statusText(*result), result->Body));
        }
        return Error::Fail(fmt::format("{}, {}", statusText(*result), result->Body));
    }
}

Result<HttpResponse> DiscordRest::deliver(const std::string& method, const std::string& path,
                                          HttpRequest request, const std::vector<int>& rewindFds) {
    const DiscordRoute route = MakeDiscordRoute(method, path);
    request = prepare(method, path, std::move(request));
    RepeatPolicy::Budget budget = policy_.Start(RepeatService::Discord);

    auto announceWait = [&](Clock::duration wait) {
        // A hold this post just asked for is a hair shorter by the time it starts.
        if (wait >= kLoggedWait - 50ms) {
            log::Warnf("[Discord] rate limited on {}: waiting {} s", route.Key, secondsText(wait));
        }
    };

    for (bool first = true;; first = false) {
        if (!first) {
            for (int fd : rewindFds) {
                if (::lseek(fd, 0, SEEK_SET) < 0) {
                    return Error::Fail(fmt::format("cannot rewind an upload to repeat it: {}",
                                                   std::strerror(errno)));
                }
            }
        }
        // A hold after a 429 is a repeat's wait and must fit the budget; a used-up allowance the
        // route announced is always waited for.
        Clock::duration refused{0};
        auto held =
            limiter_.AcquireBefore(route, policy_.Now() + budget.Left(), announceWait, &refused);
        if (!held) {
            return Error::Fail(fmt::format("rate limited on {} for {} s more, longer than the "
                                           "delivery retry limit allows",
                                           route.Key, secondsText(refused)));
        }
        if (held->count() > 0 && settings_.OnRateLimitWait)
            settings_.OnRateLimitWait(*held);

        Result<HttpResponse> result = http_->Perform(request);
        AttemptFailure failure;
        std::string why;
        if (!result) {
            limiter_.Update(route, {});
            failure = AttemptFailure::OfTransport(result.error());
            why = result.error().Text();
        } else {
            const HttpResponse& response = *result;
            limiter_.Update(route, ParseRateLimitHeaders(response));
            if (isSuccess(response.Status))
                return result;
            if (response.Status == 429) {
                const DiscordRetry retry = RetryAfterRateLimited(response);
                failure.What = AttemptFailure::RateLimited;
                failure.RetryAfter = retry.Wait;
                auto repeat = budget.Next(failure);
                // The route is held either way: the next post must not run into the same 429.
                limiter_.Block(route, repeat ? repeat->After : retry.Wait, retry.Global);
                if (!repeat)
                    return Error::Fail(fmt::format("{}, {}", statusText(response), response.Body));
                continue; // the next AcquireBefore waits out the hold
            }
            failure.What = AttemptFailure::Status;
            failure.Code = response.Status;
            why = statusText(response);
        }
        // The nonce makes a repeat safe even when the post may have been created.
        if (auto repeat = budget.Next(failure)) {
            log::Warnf("[Discord] {}: {}; repeating in {} s", route.Key, why,
                       secondsText(repeat->After));
            if (settings_.OnRepeat)
                settings_.OnRepeat();
            policy_.Sleep(repeat->After);
            continue;
        }
        if (!result)
            return result.error();
        if (result->Status >= 500) {
            return Error::Fail(
                fmt::format("Exceeded Max retries {}, {}", statusText(*result), result->Body));
        }
        return Error::Fail(fmt::format("{}, {}", statusText(*result), result->Body));
    }
}

} // namespace velmora::platform
