#include "platform/discord/gateway/gateway_payload.h"
#include "platform/discord/gateway/gateway_session.h"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

TEST(GatewayBacklog, ReadsPauseAtEitherLimitAndGoOnWhenBothAreHalved) {
    const GatewayBacklog limit{1024, std::size_t{32} << 20};
    struct Case {
        const char* name;
        GatewayBacklog backlog;
        bool full, room;
    };
    const Case cases[] = {
        {"empty", {0, 0}, false, true},
        {"many small events", {1024, 1 << 20}, true, false},
        // Few events of 4 MiB each: the bytes stop the reads long before the count would.
        {"few large events", {8, std::size_t{32} << 20}, true, false},
        {"between half and the limit", {600, 1 << 20}, false, false},
        {"bytes between half and the limit", {3, std::size_t{20} << 20}, false, false},
        {"both halved", {512, std::size_t{16} << 20}, false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.backlog.Full(limit), c.full) << c.name;
        EXPECT_EQ(c.backlog.Room(limit), c.room) << c.name;
    }
}

TEST(MessageBytes, CountsWhatTheDecodedMessageHolds) {
    DiscordMessageRecord small;
    small.Content = "hi";
    DiscordMessageRecord large = small;
    large.AttachmentUrls.assign(1000, std::string(1000, 'u'));
    large.Mentions.assign(100, DiscordUserMention{"1", std::string(500, 'n'), {}, {}});
    EXPECT_LT(MessageBytes(small), 1024u);
    EXPECT_GT(MessageBytes(large), 1000u * 1000 + 100 * 500);
}

} // namespace
} // namespace velmora::platform
