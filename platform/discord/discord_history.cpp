#include "platform/discord/discord_history.h"

#include "platform/base/json_scan.h"
#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/discord/discord_limits.h"
#include "platform/discord/gateway/gateway_payload.h"

#include <boost/json/parse.hpp>
#include <fmt/core.h>

#include <algorithm>
#include <limits>

namespace velmora::platform {
namespace {

namespace json = boost::json;

// The id of a message object, or nothing.
std::optional<std::uint64_t> messageID(const json::value& message) {
    const json::object* object = message.if_object();
    const json::value* id = object ? object->if_contains("id") : nullptr;
    if (!id || !id->is_string())
        return std::nullopt;
    return ParseSnowflake(id->get_string());
}

bool isEdited(const json::value& message) {
    const json::value* edited = message.as_object().if_contains("edited_timestamp");
    return edited && edited->is_string() && !edited->get_string().empty();
}

// The text cut after limit code points (an ill-formed byte counts as one).
bool onQuerySide(std::uint64_t id, const DiscordHistoryQuery& query) {
    switch (query.Anchor) {
    case DiscordHistoryQuery::Side::After:
        return id > query.ID;
    case DiscordHistoryQuery::Side::Before:
        return id < query.ID;
    case DiscordHistoryQuery::Side::Newest:
        return true;
    }
    return false;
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

Result<DiscordHistoryPage> DecodeDiscordHistoryPage(std::string_view body,
                                                    const std::string& channelID,
                                                    const DiscordHistoryQuery& query,
                                                    std::chrono::system_clock::time_point now) {
    auto elements = SplitJsonArray(body, query.Limit);
    if (!elements) {
        return Error::Fail(fmt::format("the page of channel {} asked for at most {} messages is "
                                       "refused: {}",
                                       channelID, query.Limit, elements.error().Text()));
    }
    DiscordHistoryPage page;
    page.Elements = elements->size();
    json::parse_options options;
    options.max_depth = 64; // as for gateway payloads: embeds and referenced messages nest
    std::size_t noID = 0, ahead = 0, refused = 0;
    std::string firstRefusal;
    for (std::string_view text : *elements) {
        boost::system::error_code ec;
        json::value element = json::parse(ReplaceLoneSurrogates(text), ec, {}, options);
        std::optional<std::uint64_t> id = ec ? std::nullopt : messageID(element);
        if (!id) {
            ++noID;
            continue;
        }
        if (SnowflakeFromTheFuture(*id, now)) {
            ++ahead; // never taken, so never kept as the newest taken in
            continue;
        }
        page.NewestID = std::max(page.NewestID, *id);
        page.OldestID = page.OldestID == 0 ? *id : std::min(page.OldestID, *id);
        if (!onQuerySide(*id, query))
            continue; // the bound holds whatever a server sends
        auto message = DecodeMessageCreate(element);
        if (!message) {
            page.Unreadable.push_back(*id);
            if (refused++ == 0)
                firstRefusal = fmt::format("{}: {}", *id, message.error().Text());
            continue;
        }
        page.Messages.push_back({*id, std::move(*message), isEdited(element)});
    }
    page.EveryID = noID == 0 && ahead == 0;
    if (noID + ahead + refused > 0) {
        std::string why;
        if (noID > 0)
            why = fmt::format("{} without a usable id", noID);
        if (ahead > 0) {
            why += fmt::format("{}{} whose id lies too far ahead of this host's clock",
                               why.empty() ? "" : ", ", ahead);
        }
        if (refused > 0) {
            why += fmt::format("{}{} unreadable (the first, message {})", why.empty() ? "" : ", ",
                               refused, firstRefusal);
        }
        log::Errorf("[Discord] {} of {} message(s) read back from channel {} skipped: {}",
                    noID + ahead + refused, page.Elements, channelID, why);
    }
    std::sort(page.Messages.begin(), page.Messages.end(),
              [](const auto& a, const auto& b) { return a.ID < b.ID; });
    return page;
}

Result<DiscordHistoryPage> ReadDiscordHistoryPage(DiscordRest& rest, const std::string& channelID,
                                                  const DiscordHistoryQuery& query,
                                                  AttemptFailure& failure) {
    const std::size_t limit = std::clamp<std::size_t>(query.Limit, 1, kDiscordHistoryPage);
    std::string path = fmt::format("/channels/{}/messages?", EscapePathSegment(channelID));
    if (query.Anchor == DiscordHistoryQuery::Side::After)
        path += fmt::format("after={}&", query.ID);
    else if (query.Anchor == DiscordHistoryQuery::Side::Before)
        path += fmt::format("before={}&", query.ID);
    path += fmt::format("limit={}", limit);
    auto response = rest.GetOnce(path, kDiscordHistoryPageBytes, failure);
    if (!response)
        return response.error();
    DiscordHistoryQuery asked = query;
    asked.Limit = limit;
    auto page = DecodeDiscordHistoryPage(response->Body, channelID, asked,
                                         std::chrono::system_clock::now());
    if (!page)
        failure = {AttemptFailure::Status, 0, std::nullopt, {}}; // no repeat reads it better
    return page;
}

} // namespace velmora::platform
