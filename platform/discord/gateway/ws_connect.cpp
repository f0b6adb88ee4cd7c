// TCP connection and proxy tunnel, both stream types.

#include "platform/discord/gateway/ws_transport_ops.h"

namespace velmora::platform::gateway_transport_detail {

template asio::awaitable<Error> WsTransport<false>::Connect(std::optional<ProxyEndpoint>);
template asio::awaitable<Error> WsTransport<true>::Connect(std::optional<ProxyEndpoint>);

} // namespace velmora::platform::gateway_transport_detail
