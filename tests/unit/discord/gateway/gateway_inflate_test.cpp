/*
 * Tests zlib inflation against streams made with zlib itself: intact ones must come back
 * unchanged, while truncated, corrupt, extended or oversized ones must be refused. The helpers
 * build input that compresses poorly, well or extremely well, so that both growth of the output
 * and its cap are exercised.
 */
#include "platform/discord/gateway/zlib_inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>

namespace velmora::platform {
namespace {

// compressBound gives the worst-case size for the buffer. compress2 then overwrites size with the
// real length, and the string is cut to it; without the cut, the spare zeros would be trailing
// data.
std::string compress(const std::string& data) {
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                             reinterpret_cast<const Bytef*>(data.data()), data.size(), 9);
    EXPECT_EQ(rc, Z_OK);
    out.resize(size);
    return out;
}

// A linear congruential generator with a fixed start, so each run gets the same letters. Unsigned
// overflow wraps by definition, and the shift skips the low bits, which repeat quickly.
std::string varied(std::size_t size) {
    std::string out;
    out.reserve(size);
    unsigned state = 12345;
    while (out.size() < size) {
        state = state * 1103515245 + 12345;
        out.push_back(static_cast<char>('a' + (state >> 16) % 26));
    }
    return out;
}

TEST(InflateZlib, RoundTripsPayloadsOfEverySize) {
    const std::string payloads[] = {
        "", R"({"op":10,"d":{"heartbeat_interval":41250}})",
        varied(100'000),             // grows the output buffer several times
        std::string(5'000'000, 'x'), // high ratio
    };
    for (const std::string& payload : payloads) {
        const auto inflated = InflateZlib(compress(payload));
        ASSERT_TRUE(inflated) << payload.size() << ": " << inflated.error().Text();
        EXPECT_EQ(*inflated, payload) << payload.size();
    }
}

TEST(InflateZlib, RejectsEveryTruncation) {
    const std::string stream = compress(varied(20'000));
    // The step grows with the length: 0 to 8 one by one, then 10, 12, 14, 16, 19. Cuts near the
    // header are tested densely without trying every length.
    for (std::size_t length = 0; length < stream.size(); length += 1 + length / 8) {
        EXPECT_FALSE(InflateZlib(std::string_view(stream).substr(0, length))) << length;
    }
    // The loop may step over the longest truncation, with just the last byte missing, so it is
    // tested here.
    EXPECT_FALSE(InflateZlib(std::string_view(stream).substr(0, stream.size() - 1)));
}

TEST(InflateZlib, RejectsCorruptStreams) {
    std::string badChecksum = compress("hello gateway");
    // A zlib stream ends with the checksum of its data, so flipping this bit leaves the compressed
    // data intact and breaks only the check.
    badChecksum.back() ^= 0x01;
    std::string badHeader = compress("hello gateway");
    badHeader[0] = 0x00;
    const std::string cases[] = {
        "garbage-not-zlib",
        badChecksum,
        badHeader,
        compress("one") + compress("two"), // a second stream is trailing data
        compress("one") + "x",
    };
    for (const std::string& stream : cases) {
        EXPECT_FALSE(InflateZlib(stream)) << stream.size();
    }
}

TEST(InflateZlib, EnforcesTheOutputCap) {
    const std::string payload(70'000, 'z');
    const std::string stream = compress(payload);
    // The cap is inclusive: 70,000 bytes pass with a cap of 70,000 and fail with 69,999.
    EXPECT_TRUE(InflateZlib(stream, payload.size()));
    const auto over = InflateZlib(stream, payload.size() - 1);
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().Text().find("exceeds"), std::string::npos) << over.error().Text();
}

// A zlib stream of `size` zero bytes, deflated piecewise so the input never exists in memory.
std::string zeroBomb(std::size_t size) {
    z_stream stream{};
    EXPECT_EQ(deflateInit(&stream, 9), Z_OK);
    const std::string zeros(1 << 20, '\0');
    std::string out;
    char buffer[1 << 14];
    for (std::size_t left = size;;) {
        const std::size_t piece = std::min(left, zeros.size());
        left -= piece;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        stream.avail_in = static_cast<uInt>(piece);
        // The last piece must ask for Z_FINISH, or deflate would never report the end of the
        // stream, which is the only way out of the outer loop.
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int rc = Z_OK;
        // A full buffer may mean that more output is pending, so deflate is called again until it
        // leaves room. Only then may the input be replaced.
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            rc = deflate(&stream, flush);
            out.append(buffer, sizeof buffer - stream.avail_out);
        } while (stream.avail_out == 0);
        if (rc == Z_STREAM_END) {
            break;
        }
    }
    deflateEnd(&stream);
    return out;
}

TEST(InflateZlib, StopsAZipBombAtTheDefaultCap) {
    const std::string bomb = zeroBomb(kMaxInflatedPayload + 1);
    // Makes sure the compressed input is small, under 1 MiB, so the test really covers a short
    // stream with a huge output.
    ASSERT_LT(bomb.size(), std::size_t{1} << 20);
    EXPECT_FALSE(InflateZlib(bomb));
}

} // namespace
} // namespace velmora::platform
