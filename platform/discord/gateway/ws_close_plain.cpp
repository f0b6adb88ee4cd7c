// The closing handshake over a plain stream.

#include "platform/discord/gateway/ws_transport_ops.h"

namespace velmora::platform::gateway_transport_detail {

template asio::awaitable<void> WsTransport<false>::Close();

} // namespace velmora::platform::gateway_transport_detail
