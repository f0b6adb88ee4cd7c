// Reading whole messages.

#include "platform/discord/gateway/ws_transport_impl.h"

#include <boost/beast/core/buffers_to_string.hpp>

namespace velmora::platform::gateway_transport_detail {

asio::awaitable<Error> WsTransport::Read(GatewayFrame& frame) {
    buffer_.clear();
    frame.Oversized = false;
    error_code ec;
    do {
        co_await ws_.async_read_some(buffer_, kReadChunk, onError(ec));
        if (ec) {
            // The code is kept even when the closing handshake then fails (a server that
            // drops the socket right after its close frame makes the read end in a reset).
            closeCode_ = static_cast<int>(ws_.reason().code);
            co_return failure("reading from the gateway", ec);
        }
        if (buffer_.size() > kMaxGatewayMessage) {
            frame.Oversized = true;
            buffer_.clear();
        }
    } while (!ws_.is_message_done());
    frame.Binary = ws_.got_binary();
    frame.Data = frame.Oversized ? std::string() : beast::buffers_to_string(buffer_.data());
    buffer_.clear();
    if (buffer_.capacity() > kReadChunk * 4) {
        buffer_.shrink_to_fit(); // a rare big message does not pin its memory
    }
    co_return Error{};
}

} // namespace velmora::platform::gateway_transport_detail
