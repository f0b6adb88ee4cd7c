/*
 * Checks the name webhookUsername builds from a Telegram sender's label, and which webhook posts
 * handleDiscordMessage passes on. Both tests walk a table of cases and print the failing input.
 * The two belong together: the bridge posts through a webhook, so its own posts must not come back
 * in as new messages.
 */
#include "src/discord_listener/discord_listener.h"
#include "src/discord_sender/webhook_sender.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

TEST(WebhookUsername, WithinDiscordsLimits) {
    struct Case {
        std::string label, name;
    };
    const std::string eighty(80, 'a');
    std::string flags;
    // 41 flags make 82 code points, two over the limit of 80. Each flag takes 8 bytes in UTF-8, so
    // the expected 40 whole flags are the first 320 bytes.
    for (int i = 0; i < 41; ++i)
        flags += "\U0001F1FA\U0001F1E6"; // a flag is two code points
    // A label over the limit goes back to its last space when it has one: 70 x's, a space and
    // "longsurname" make 82, so the 70 x's remain. Without a space it is cut at 80.
    const Case cases[] = {
        {"Alice alice", "Alice alice"},
        {"  Bob  ", "Bob"},
        {"", "Telegram user"},
        {" \t ", "Telegram user"},
        {eighty, eighty},
        {eighty + "b", eighty},
        {std::string(70, 'x') + " longsurname", std::string(70, 'x')},
        // Not cut inside a character or a flag.
        {flags, flags.substr(0, 40 * 8)},
        {"Дмитрий " + std::string(75, 'z'), "Дмитрий"},
        // Words Discord refuses in webhook names: one letter becomes its Cyrillic look-alike.
        {"Discord fan", "Disc\u043E"
                        "rd fan"},
        {"CLYDE", "CLYD\u0415"},
        {"DISCORD", "DISC\u041E"
                    "RD"},
        {"discorddiscord clyde", "disc\u043E"
                                 "rddisc\u043E"
                                 "rd clyd\u0435"},
        {"Disco rd", "Disco rd"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(webhookUsername(c.label), c.name) << c.label;
}

TEST(DiscordHandler, DropsThePostsOfTheBridgesOwnWebhookOnly) {
    struct Case {
        std::string webhookID, own;
        bool relayed;
    };
    const Case cases[] = {
        {"900", "900", false},
        {"901", "900", true},
        {"", "900", true},
        {"900", "", true}, // no webhook of ours: every webhook is someone else's
    };
    for (const Case& c : cases) {
        platform::DiscordMessageRecord message;
        message.ChannelID = "1";
        message.Content = "hi";
        message.AuthorUsername = "carol";
        message.WebhookID = c.webhookID;
        int forwarded = 0;
        // The channel argument equals message.ChannelID, so only the two webhook ids decide
        // whether the callback runs.
        handleDiscordMessage(
            "1", [&](const platform::DiscordMessageRecord&) { ++forwarded; }, message, c.own);
        EXPECT_EQ(forwarded, c.relayed ? 1 : 0) << c.webhookID << " / " << c.own;
    }
}

} // namespace
} // namespace velmora
