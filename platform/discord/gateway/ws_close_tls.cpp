// The closing handshake over TLS.

#include "platform/discord/gateway/ws_transport_ops.h"

namespace velmora::platform::gateway_transport_detail {

template asio::awaitable<void> WsTransport<true>::Close();

} // namespace velmora::platform::gateway_transport_detail
