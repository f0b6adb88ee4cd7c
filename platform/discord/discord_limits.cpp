#include "platform/discord/discord_limits.h"

#include "platform/base/text.h"

namespace velmora::platform {

namespace {

// 2015-01-01T00:00:00Z in Unix milliseconds.
constexpr std::int64_t kDiscordEpochMs = 1'420'070'400'000;

} // namespace

std::size_t CutToCharacters(std::string& content, std::size_t limit) {
    if (content.size() <= limit)
        return 0; // fewer bytes than the limit's characters
    std::size_t characters = 0;
    std::size_t cutAt = content.size();
    std::size_t at = 0;
    while (at < content.size()) {
        if (characters == limit)
            cutAt = at;
        const auto decoded = text::DecodeUtf8(std::string_view(content).substr(at));
        at += decoded.length;
        ++characters;
    }
    if (characters <= limit)
        return 0;
    content.resize(cutAt);
    return characters;
}

std::size_t CutToMessageLimit(std::string& content) {
    return CutToCharacters(content, kMaxMessageCharacters);
}

bool SnowflakeFromTheFuture(std::uint64_t id, std::chrono::system_clock::time_point now) {
    const auto madeMs = static_cast<std::int64_t>(id >> 22) + kDiscordEpochMs;
    const auto nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return madeMs - nowMs > std::chrono::milliseconds(kSnowflakeFutureMargin).count();
}

std::uint64_t SnowflakeAt(std::chrono::system_clock::time_point when) {
    const std::int64_t since =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() -
        kDiscordEpochMs;
    return since <= 0 ? 0 : static_cast<std::uint64_t>(since) << 22;
}

} // namespace velmora::platform
