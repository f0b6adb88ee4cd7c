#include "src/relay/relay_codec.h"

#include "src/cache/message_cache.h"
#include "src/delivery/field_pack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

TelegramChatID chat(const char* id) {
    return *TelegramChatID::Parse(id);
}

const MediaItem kPhoto{"", "photo", "p.jpg", 1234, "", "AgAD", 42};
const MediaItem kLinked{"https://t/file/doc.pdf", "document", "doc.pdf", std::nullopt, "", "", 0};
const ReplyQuote kReply{"ds:900", "erin", "line one\nline two"};

struct RoundTrip {
    const char* name;
    Relay relay;
};

// Every kind, with and without its optional parts, and fields holding the codec's own marks.
const RoundTrip kRoundTrips[] = {
    {"Telegram message, bare", TelegramMessageRelay{"d", "n", "hi", "ann", {}, "", std::nullopt}},
    {"Telegram message with files, map key and reply",
     TelegramMessageRelay{
         "d", "n", "4:text:with:colons", "ann", {kPhoto, kLinked}, "tg:-5:1", kReply}},
    {"Telegram album: its other messages' keys in order",
     TelegramMessageRelay{"d",
                          "a",
                          "caption",
                          "ann",
                          {kPhoto, kPhoto, kLinked},
                          "tg:-5:1",
                          std::nullopt,
                          {"tg:-5:2", "tg:-5:3"}}},
    {"reaction notice", ReactionNoticeRelay{"reaction", "n1"}},
    {"duplicate", DuplicateRelay{"d", "n", "", "ann", {kPhoto}, -5, 7, "\u270D\uFE0F"}},
    {"Telegram edit", TelegramEditRelay{"d", "e", "now", "ann", "tg:-5:1", std::nullopt}},
    {"Telegram edit of a reply", TelegramEditRelay{"d", "e", "now", "ann", "tg:-5:1", kReply}},
    {"Discord message",
     DiscordMessageRelay{
         "d", chat("-100"), "hi", "bob", {"https://cdn/a.png", "https://cdn/b"}, "", std::nullopt}},
    {"Discord message mapped, a reply with an empty quote",
     DiscordMessageRelay{"d",
                         chat("-9223372036854775808"),
                         "",
                         "bob",
                         {},
                         "ds:1",
                         ReplyQuote{"tg:-100:3", "", ""}}},
    {"Discord edit",
     DiscordEditRelay{"d", chat("42"), "edited", "bob", {"https://cdn/a.png"}, "ds:1", kReply}},
    {"Discord deletion", DiscordDeletionRelay{"d", chat("-100"), "ds:1"}},
    {"Telegram reaction set", TelegramReactionRelay{"d", chat("-100"), 7, "\u2764"}},
    {"Telegram reaction taken away", TelegramReactionRelay{"d", chat("-100"), 7, ""}},
    {"Discord reaction added", DiscordReactionRelay{"d", "55", "66", "\u2764\uFE0F", true}},
    {"Discord reaction removed", DiscordReactionRelay{"d", "55", "66", "1:2", false}},
};

TEST(RelayCodec, EveryKindComesBackAsItWent) {
    for (const RoundTrip& c : kRoundTrips) {
        SCOPED_TRACE(c.name);
        auto decoded = decodeRelay(encodeRelay(c.relay));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, c.relay);
    }
}

struct EarlierRow {
    const char* name;
    std::vector<std::string> fields; // as earlier builds packed them
    std::optional<Relay> relay;      // nothing: dropped as unreadable
};

// The rows of earlier builds: a list of fields by position, the kind a letter (upper case the
// conversation features' layout).
std::vector<EarlierRow> earlierRows() {
    const std::string photo = packMediaItem(kPhoto);
    return {
        {"m",
         {"m", "Telegram message 1 from ann in chat -5", "n1", "hi", "ann", photo},
         TelegramMessageRelay{"Telegram message 1 from ann in chat -5",
                              "n1",
                              "hi",
                              "ann",
                              {kPhoto},
                              "",
                              std::nullopt}},
        {"m with a file stored before file ids were kept",
         {"m", "d", "n1", "hi", "ann", "https://t/old.jpg"},
         TelegramMessageRelay{"d",
                              "n1",
                              "hi",
                              "ann",
                              {MediaItem{"https://t/old.jpg", "", "", std::nullopt, "", "", 0}},
                              "",
                              std::nullopt}},
        {"n", {"n", "reaction", "n2"}, ReactionNoticeRelay{"reaction", "n2"}},
        {"d",
         {"d", "d", "n3", "hi", "ann", "-5", "7", "x", photo},
         DuplicateRelay{"d", "n3", "hi", "ann", {kPhoto}, -5, 7, "x"}},
        {"t",
         {"t", "Discord message from bob", "-100", "hi", "bob", "https://cdn/a.png"},
         DiscordMessageRelay{"Discord message from bob",
                             chat("-100"),
                             "hi",
                             "bob",
                             {"https://cdn/a.png"},
                             "",
                             std::nullopt}},
        {"M without a reply",
         {"M", "d", "n1", "hi", "ann", "tg:-5:1", "", "", "", photo},
         TelegramMessageRelay{"d", "n1", "hi", "ann", {kPhoto}, "tg:-5:1", std::nullopt}},
        {"M answering",
         {"M", "d", "n1", "hi", "ann", "tg:-5:1", "ds:900", "erin", "q"},
         TelegramMessageRelay{
             "d", "n1", "hi", "ann", {}, "tg:-5:1", ReplyQuote{"ds:900", "erin", "q"}}},
        {"E",
         {"E", "d", "e1", "now", "ann", "tg:-5:1", "", "", ""},
         TelegramEditRelay{"d", "e1", "now", "ann", "tg:-5:1", std::nullopt}},
        {"T",
         {"T", "d", "-100", "hi", "bob", "ds:1", "tg:-100:3", "ann", "q", "https://cdn/a"},
         DiscordMessageRelay{"d",
                             chat("-100"),
                             "hi",
                             "bob",
                             {"https://cdn/a"},
                             "ds:1",
                             ReplyQuote{"tg:-100:3", "ann", "q"}}},
        {"U",
         {"U", "d", "-100", "now", "bob", "ds:1", "", "", ""},
         DiscordEditRelay{"d", chat("-100"), "now", "bob", {}, "ds:1", std::nullopt}},
        {"X", {"X", "d", "-100", "ds:1"}, DiscordDeletionRelay{"d", chat("-100"), "ds:1"}},
        {"t to chat 0", {"t", "d", "0", "hi", "bob"}, std::nullopt},
        {"d without its ids", {"d", "d", "n3", "hi", "ann", "-5", "seven", "x"}, std::nullopt},
        {"M cut short", {"M", "d", "n1", "hi", "ann", "tg:-5:1"}, std::nullopt},
        {"an unknown letter", {"q", "d"}, std::nullopt},
    };
}

TEST(RelayCodec, RowsOfEarlierBuildsAreRead) {
    for (const EarlierRow& c : earlierRows()) {
        SCOPED_TRACE(c.name);
        auto decoded = decodeRelay(packFields(c.fields));
        EXPECT_EQ(decoded, c.relay);
    }
}

TEST(RelayCodec, ARowAsAnEarlierBuildWroteItByteForByte) {
    // A Discord message for chat -100, as it waited in a state file of an earlier build.
    auto decoded = decodeRelay("1:t24:Discord message from bob4:-1002:hi3:bob17:https://cdn/a.png");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, Relay(DiscordMessageRelay{"Discord message from bob",
                                                  chat("-100"),
                                                  "hi",
                                                  "bob",
                                                  {"https://cdn/a.png"},
                                                  "",
                                                  std::nullopt}));
}

TEST(RelayCodec, WhatIsNoRelayIsNothing) {
    for (const char* payload : {"", "garbage", "3:abc", "16:telegram-message11:description",
                                "15:discord-message11:description1:d"}) {
        SCOPED_TRACE(payload);
        EXPECT_FALSE(decodeRelay(payload));
    }
}

} // namespace
} // namespace velmora
