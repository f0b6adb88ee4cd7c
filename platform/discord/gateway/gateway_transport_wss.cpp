/*
 * Instantiates the WebSocket transport over TLS with the caller's context.
 */
#include "platform/discord/gateway/ws_transport_impl.h"

namespace velmora::platform {

std::unique_ptr<GatewayTransport>
MakeTlsGatewayTransport(boost::asio::any_io_executor executor, GatewayEndpoint endpoint,
                        GatewayTransportOptions options,
                        std::shared_ptr<boost::asio::ssl::context> tls) {
    // Taken before tls is moved from, because argument evaluation order is unspecified; moving the
    // shared_ptr leaves the context at the same address.
    boost::asio::ssl::context& context = *tls;
    return std::make_unique<gateway_transport_detail::WsTransport<true>>(
        executor, std::move(endpoint), std::move(options), std::move(tls), executor, context);
}

} // namespace velmora::platform
