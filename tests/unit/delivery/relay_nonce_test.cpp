#include "src/delivery/media_item.h"
#include "src/delivery/relay_nonce.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace velmora {
namespace {

TEST(RelayNonceTest, AFunctionOfTheSourceWithinDiscordsLength) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // The same source gives the same nonce in every process.
    EXPECT_EQ(relayNonce('m', {-1001234567890, 42}), relayNonce('m', {-1001234567890, 42}));
    std::set<std::string> seen;
    for (char kind : {'m', 'n', 'd'}) {
        for (std::int64_t chat : std::initializer_list<std::int64_t>{kMin, -1001234567890, 0, 1}) {
            for (std::int64_t message : std::initializer_list<std::int64_t>{1, 2, 42, kMin}) {
                const std::string nonce = relayNonce(kind, {chat, message});
                EXPECT_LE(pieceNonce(nonce, 9).size(), 25u) << nonce;
                EXPECT_EQ(nonce.front(), kind);
                seen.insert(nonce);
            }
        }
    }
    EXPECT_EQ(seen.size(), 3u * 4u * 4u); // no two sources share one
    EXPECT_NE(pieceNonce("m1", 0), pieceNonce("m1", 1));
    EXPECT_EQ(pieceNonce("", 3), ""); // none: the client makes a fresh one
}

TEST(MediaNoteTest, NamesKindFileSizeAndReason) {
    struct Case {
        MediaItem item;
        std::string why;
        std::string note;
    };
    const Case cases[] = {
        {{"u", "document", "report.pdf", static_cast<std::uint64_t>(52.3 * 1024 * 1024), ""},
         "larger than the 10 MiB Discord upload limit",
         "[document report.pdf, 52.3 MiB: larger than the 10 MiB Discord upload limit]"},
        {{"u", "photo", "", std::nullopt, ""},
         "download failed: HTTP 404",
         "[photo: download failed: HTTP 404]"},
        {{"u", "voice", "", 2048, ""}, "x", "[voice, 2.0 KiB: x]"},
        {{"u", "", "", 12, ""}, "x", "[file, 12 B: x]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mediaNote(c.item, c.why), c.note);
}

} // namespace
} // namespace velmora
