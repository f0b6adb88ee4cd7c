#pragma once

#include "platform/base/result.h"
#include "platform/discord/discord_rest.h"
#include "platform/discord/gateway/discord_gateway.h"
#include "platform/http/http_client.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

// A snowflake's decimal text as its 64-bit number; nothing for anything else (empty, signs,
// spaces, past 2^64 - 1). Snowflakes grow with time, so the numbers give their order.
std::optional<std::uint64_t> ParseSnowflake(std::string_view text);

// One message read back from a channel: its id and the record a MESSAGE_CREATE gives.
struct DiscordHistoryMessage {
    std::uint64_t ID = 0;
    DiscordMessageCreate Message;
};

struct DiscordHistory {
    std::vector<DiscordHistoryMessage> Messages; // oldest first, each newer than the bound
    bool MoreWaiting = false; // stopped at the limit while newer messages may remain
    // A page that could not be read: Messages holds what the pages before it gave, and the
    // next read may start after the last of them. Not repeated here: the caller decides.
    Error Failure;
    std::optional<std::chrono::steady_clock::duration> RetryAfter; // what a 429 asked for
    // The failure may pass (the network, a 429, a 5xx); a refusal (403 without Read Message
    // History, 404) or an unreadable page will not.
    bool Transient = false;
};

// The messages of a channel newer than `after`, oldest first, at most `limit` of them:
// GET /channels/{id}/messages?after=<id>&limit=100, page after page, each page starting after
// the newest of the one before, until a page is not full or the limit is reached. Whatever
// order a page comes in, it is sorted by id, and ids at or below the bound are left out. A
// message the gateway's decoding refuses is skipped with a log line. Sent with the settings'
// Authorization, User-Agent and per-request Timeout; rate limits are not waited for: a 429,
// a 5xx or any other failure ends the read as a value (see DiscordHistory). Safe to call from
// several threads, as the client is.
DiscordHistory ReadDiscordHistory(HttpClient& http, const DiscordRestSettings& settings,
                                  const std::string& channelID, std::uint64_t after,
                                  std::size_t limit);

} // namespace velmora::platform
