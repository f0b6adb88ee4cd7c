#include "platform/discord/discord_rest.h"

#include "platform/http/multipart_name.h"

#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::platform {
namespace {

constexpr std::string_view kProjectUrl = "https://github.com/velmora/velmora";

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

} // namespace

std::string DefaultDiscordUserAgent() {
    return fmt::format("DiscordBot ({}, {})", kProjectUrl, VELMORA_VERSION);
}

DiscordRest::DiscordRest(std::shared_ptr<HttpClient> http, DiscordRestSettings settings)
    : http_(std::move(http)), settings_(std::move(settings)),
      limiter_(DiscordRateLimiter::SystemTiming(), settings_.Timeout) {}

Error DiscordRest::CreateMessage(const std::string& channelID, const DiscordMessage& message) {
    HttpRequest request;
    request.Headers.push_back({"Content-Type", "application/json"});
    request.Body = EncodeCreateMessage(message);
    auto response = perform("POST", messagesPath(channelID), std::move(request), {});
    return response ? Error() : response.error();
}

Error DiscordRest::CreateMessageWithFiles(const std::string& channelID,
                                          const DiscordMessage& message,
                                          const std::vector<DiscordFilePart>& files) {
    HttpRequest request;
    request.Parts.push_back(
        {"payload_json", EncodeCreateMessage(message), "application/json", "", -1});
    std::vector<int> fds;
    for (std::size_t i = 0; i < files.size(); ++i) {
        request.Parts.push_back({fmt::format("files[{}]", i), "", "application/octet-stream",
                                 EscapeMultipartFileName(files[i].FileName), files[i].Fd});
        fds.push_back(files[i].Fd);
    }
    auto response = perform("POST", messagesPath(channelID), std::move(request), fds);
    return response ? Error() : response.error();
}

Result<std::string> DiscordRest::GatewayUrl() {
    auto response = perform("GET", "/gateway", HttpRequest{}, {});
    if (!response)
        return response.error();
    return DecodeGatewayUrl(response->Body);
}

Result<std::string> DiscordRest::Get(const std::string& path) {
    auto response = perform("GET", path, HttpRequest{}, {});
    if (!response)
        return response.error();
    return std::move(response->Body);
}

Result<HttpResponse> DiscordRest::perform(const std::string& method, const std::string& path,
                                          HttpRequest request, const std::vector<int>& rewindFds) {
    const DiscordRoute route = MakeDiscordRoute(method, path);
    request.Method = method;
    request.Url = settings_.ApiBase + "/v9" + path;
    request.Headers.push_back({"Authorization", settings_.Authorization});
    request.Headers.push_back({"User-Agent", settings_.UserAgent.empty() ? DefaultDiscordUserAgent()
                                                                         : settings_.UserAgent});
    request.Timeout = settings_.Timeout;

    int badGatewayRepeats = 0;
    for (bool first = true;; first = false) {
        if (!first) {
            for (int fd : rewindFds) {
                if (::lseek(fd, 0, SEEK_SET) < 0) {
                    return Error::Fail(fmt::format("cannot rewind an upload to repeat it: {}",
                                                   std::strerror(errno)));
                }
            }
        }
        limiter_.Acquire(route);
        Result<HttpResponse> result = http_->Perform(request);
        if (!result) {
            limiter_.Update(route, {});
            return result.error();
        }
        const HttpResponse& response = *result;
        limiter_.Update(route, ParseRateLimitHeaders(response));

        if (isSuccess(response.Status))
            return result;
        if (response.Status == 429) {
            // Discord names the wait; repeating sooner only earns another 429.
            const DiscordRetry retry = RetryAfterRateLimited(response);
            limiter_.Block(route, retry.Wait, retry.Global);
            continue;
        }
        if (response.Status == 502) {
            if (badGatewayRepeats < settings_.BadGatewayRetries) {
                ++badGatewayRepeats;
                continue;
            }
            return Error::Fail(
                fmt::format("Exceeded Max retries {}, {}", statusText(response), response.Body));
        }
        return Error::Fail(fmt::format("{}, {}", statusText(response), response.Body));
    }
}

} // namespace velmora::platform
