// WebSocket handshake over TLS.

#include "platform/discord/gateway/ws_transport_ops.h"

namespace velmora::platform::gateway_transport_detail {

template asio::awaitable<Error> WsTransport<true>::handshakeWebSocket();

} // namespace velmora::platform::gateway_transport_detail
