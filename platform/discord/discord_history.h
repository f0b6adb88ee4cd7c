#pragma once

#include "platform/base/result.h"
#include "platform/delivery/repeat_policy.h"
#include "platform/discord/discord_rest.h"
#include "platform/discord/gateway/discord_gateway.h"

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

// Discord's largest page of a channel's messages.
inline constexpr std::size_t kDiscordHistoryPage = 100;
// The largest answer of one page held: 100 messages of 4,000 characters with their embeds,
// attachments and the messages they answer fit with room to spare.
inline constexpr std::uint64_t kDiscordHistoryPageBytes = std::uint64_t{8} << 20;
// One message read back from a channel: its id and the record a MESSAGE_CREATE gives.
struct DiscordHistoryMessage {
    std::uint64_t ID = 0;
    DiscordMessageRecord Message;
    bool Edited = false; // edited_timestamp is set
};

// Which page of a channel: the messages right after an id, right before one, or the newest.
struct DiscordHistoryQuery {
    enum class Side { After, Before, Newest } Anchor = Side::After;
    std::uint64_t ID = 0;
    std::size_t Limit = kDiscordHistoryPage; // 1 to 100
};

struct DiscordHistoryPage {
    // Oldest first, each on the query's side of its id; skipped ones left out.
    std::vector<DiscordHistoryMessage> Messages;
    std::size_t Elements = 0; // the page's length, skipped ones included
    // Over the elements with a usable id (one not too far ahead); 0 when none.
    std::uint64_t NewestID = 0;
    std::uint64_t OldestID = 0;
    // The ids of messages on the query's side that the decoding refused: there, though unread.
    std::vector<std::uint64_t> Unreadable;
    // Every element had a usable id: the page names each message it holds.
    bool EveryID = true;
};

// One answer of GET /channels/{id}/messages decoded: sorted by id, ids on the wrong side of the
// query's left out whatever the server sent, contents cut to kMaxMessageCharacters. Elements
// without a usable id (unreadable, or one whose time lies too far ahead of now), and messages
// the gateway's decoding refuses, are skipped with one line for the page. Fails, taking nothing
// of it, for an answer that is no array or that holds more elements than the query asked for.
Result<DiscordHistoryPage> DecodeDiscordHistoryPage(std::string_view body,
                                                    const std::string& channelID,
                                                    const DiscordHistoryQuery& query,
                                                    std::chrono::system_clock::time_point now);

// One page, one attempt: GET /channels/{id}/messages?after=|before=<id>&limit=<n> through rest
// and its rate limiter, the answer held at most kDiscordHistoryPageBytes. Not repeated: failure
// tells what went wrong, for the caller's RepeatPolicy budget (an unreadable or refused page is
// a status no budget repeats). Safe to call from several threads, as rest is.
Result<DiscordHistoryPage> ReadDiscordHistoryPage(DiscordRest& rest, const std::string& channelID,
                                                  const DiscordHistoryQuery& query,
                                                  AttemptFailure& failure);

} // namespace velmora::platform
