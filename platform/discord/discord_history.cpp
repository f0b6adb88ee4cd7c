#include "platform/discord/discord_history.h"

#include "platform/base/json_scan.h"
#include "platform/base/log.h"
#include "platform/discord/discord_rate_limiter.h"
#include "platform/discord/gateway/gateway_payload.h"

#include <boost/json/parse.hpp>
#include <fmt/core.h>

#include <algorithm>
#include <limits>

namespace velmora::platform {
namespace {

namespace json = boost::json;

// Discord's largest page.
constexpr std::size_t kPageSize = 100;

struct Page {
    std::vector<DiscordHistoryMessage> Messages; // as read, unsorted
    std::size_t Elements = 0;                    // the page's length, skipped ones included
    std::uint64_t NewestID = 0;                  // of every element with a readable id
};

// The id of a message object, or nothing.
std::optional<std::uint64_t> messageID(const json::value& message) {
    const json::object* object = message.if_object();
    const json::value* id = object ? object->if_contains("id") : nullptr;
    if (!id || !id->is_string())
        return std::nullopt;
    return ParseSnowflake(id->get_string());
}

Result<Page> decodePage(std::string_view body, const std::string& channelID) {
    auto elements = SplitJsonArray(body);
    if (!elements)
        return Error::Fail("the messages of channel " + channelID +
                           " are not a JSON array: " + elements.error().Text());
    Page page;
    page.Elements = elements->size();
    json::parse_options options;
    options.max_depth = 64; // as for gateway payloads: embeds and referenced messages nest
    for (std::string_view text : *elements) {
        boost::system::error_code ec;
        json::value element = json::parse(ReplaceLoneSurrogates(text), ec, {}, options);
        std::optional<std::uint64_t> id = ec ? std::nullopt : messageID(element);
        if (!id) {
            log::Errorf("[Discord] a message read back from channel {} skipped: no usable id",
                        channelID);
            continue;
        }
        page.NewestID = std::max(page.NewestID, *id);
        auto message = DecodeMessageCreate(element);
        if (!message) {
            log::Errorf("[Discord] message {} read back from channel {} skipped: {}", *id,
                        channelID, message.error().Text());
            continue;
        }
        page.Messages.push_back({*id, std::move(*message)});
    }
    return page;
}

std::string statusText(const HttpResponse& response) {
    if (response.Reason.empty())
        return fmt::format("HTTP {}", response.Status);
    return fmt::format("HTTP {} {}", response.Status, response.Reason);
}

} // namespace

std::optional<std::uint64_t> ParseSnowflake(std::string_view text) {
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

DiscordHistory ReadDiscordHistory(HttpClient& http, const DiscordRestSettings& settings,
                                  const std::string& channelID, std::uint64_t after,
                                  std::size_t limit) {
    DiscordHistory history;
    if (limit == 0)
        return history;
    std::uint64_t bound = after;
    while (history.Messages.size() < limit) {
        HttpRequest request;
        request.Url = fmt::format("{}/v9/channels/{}/messages?after={}&limit={}", settings.ApiBase,
                                  EscapePathSegment(channelID), bound, kPageSize);
        request.Headers.push_back({"Authorization", settings.Authorization});
        request.Headers.push_back({"User-Agent", settings.UserAgent.empty()
                                                     ? DefaultDiscordUserAgent()
                                                     : settings.UserAgent});
        request.Timeout = settings.Timeout;
        auto response = http.Perform(request);
        if (!response) {
            history.Failure = response.error();
            history.Transient = true;
            return history;
        }
        if (response->Status != 200) {
            history.Transient = response->Status == 429 || response->Status >= 500;
            if (response->Status == 429)
                history.RetryAfter = RetryAfterRateLimited(*response).Wait;
            history.Failure =
                Error::Fail(fmt::format("{}, {}", statusText(*response), response->Body));
            return history;
        }
        auto page = decodePage(response->Body, channelID);
        if (!page) {
            history.Failure = page.error();
            return history;
        }
        std::sort(page->Messages.begin(), page->Messages.end(),
                  [](const auto& a, const auto& b) { return a.ID < b.ID; });
        for (auto& message : page->Messages) {
            if (message.ID <= bound)
                continue; // the bound holds whatever a server sends
            if (history.Messages.size() == limit) {
                history.MoreWaiting = true;
                return history;
            }
            history.Messages.push_back(std::move(message));
        }
        // A short page is the last; a page that does not move the bound would repeat itself.
        if (page->Elements < kPageSize || page->NewestID <= bound)
            return history;
        bound = page->NewestID;
    }
    // The limit was reached with a full last page: newer ones may wait.
    history.MoreWaiting = true;
    return history;
}

} // namespace velmora::platform
