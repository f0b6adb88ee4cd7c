// Sending messages over TLS.

#include "platform/discord/gateway/ws_transport_ops.h"

namespace velmora::platform::gateway_transport_detail {

template asio::awaitable<Error> WsTransport<true>::WriteText(const std::string&);

} // namespace velmora::platform::gateway_transport_detail
