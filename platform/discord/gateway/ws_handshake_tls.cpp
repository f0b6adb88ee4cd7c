// TLS handshake.

#include "platform/discord/gateway/ws_transport_ops.h"

namespace velmora::platform::gateway_transport_detail {

template asio::awaitable<Error> WsTransport<true>::handshakeTls();

} // namespace velmora::platform::gateway_transport_detail
