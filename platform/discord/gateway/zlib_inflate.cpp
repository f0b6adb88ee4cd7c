#include "platform/discord/gateway/zlib_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace velmora::platform {

namespace {

struct InflateStreamDeleter {
    void operator()(z_stream* stream) const {
        inflateEnd(stream);
        delete stream;
    }
};
// Owns a z_stream that inflateInit accepted.
using InflateStream = std::unique_ptr<z_stream, InflateStreamDeleter>;

Result<InflateStream> openInflateStream() {
    auto stream = std::make_unique<z_stream>();
    const int rc = inflateInit(stream.get());
    if (rc != Z_OK) {
        return Error::Fail("zlib inflateInit failed: " +
                           std::string(stream->msg ? stream->msg : zError(rc)));
    }
    return InflateStream(stream.release());
}

constexpr std::size_t kMinChunk = 16 << 10;

} // namespace

Result<std::string> InflateZlib(std::string_view compressed, std::size_t maxOutput) {
    if (compressed.size() > std::numeric_limits<uInt>::max()) {
        return Error::Fail("compressed payload too large");
    }
    auto opened = openInflateStream();
    if (!opened) {
        return opened.error();
    }
    z_stream& stream = **opened;
    // zlib does not write through next_in; the cast only drops const from its C signature.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());

    std::string out;
    std::size_t produced = 0;
    for (;;) {
        if (produced == out.size()) {
            if (out.size() > maxOutput) {
                return Error::Fail("inflated payload exceeds " + std::to_string(maxOutput) +
                                   " bytes");
            }
            // Grow geometrically, but never past one byte beyond the cap: reaching that byte
            // proves the stream is too large without inflating the rest of it.
            const std::size_t grow = std::max(kMinChunk, out.size());
            out.resize(std::min(out.size() + grow, maxOutput + 1));
        }
        const std::size_t room =
            std::min<std::size_t>(out.size() - produced, std::numeric_limits<uInt>::max());
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        stream.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&stream, Z_NO_FLUSH);
        produced += room - stream.avail_out;
        if (rc == Z_STREAM_END) {
            break;
        }
        if (rc == Z_BUF_ERROR) {
            // No progress with room left in the output: the input ended before the stream did.
            if (stream.avail_out == 0) {
                continue;
            }
            return Error::Fail("truncated zlib stream");
        }
        if (rc != Z_OK) {
            return Error::Fail("corrupt zlib stream: " +
                               std::string(stream.msg ? stream.msg : zError(rc)));
        }
    }
    if (produced > maxOutput) {
        return Error::Fail("inflated payload exceeds " + std::to_string(maxOutput) + " bytes");
    }
    if (stream.avail_in != 0) {
        return Error::Fail("data after the end of the zlib stream");
    }
    out.resize(produced);
    return out;
}

} // namespace velmora::platform
