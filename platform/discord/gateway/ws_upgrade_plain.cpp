// WebSocket handshake over a plain stream.

#include "platform/discord/gateway/ws_transport_ops.h"

namespace velmora::platform::gateway_transport_detail {

template asio::awaitable<Error> WsTransport<false>::handshakeWebSocket();

} // namespace velmora::platform::gateway_transport_detail
