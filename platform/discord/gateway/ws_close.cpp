// The closing handshake.

#include "platform/discord/gateway/ws_transport_impl.h"

namespace velmora::platform::gateway_transport_detail {

asio::awaitable<void> WsTransport::Close() {
    error_code ec;
    co_await ws_.async_close(websocket::close_code::normal, onError(ec));
}

} // namespace velmora::platform::gateway_transport_detail
