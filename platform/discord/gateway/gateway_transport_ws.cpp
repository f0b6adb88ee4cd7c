/*
 * Instantiates the WebSocket transport without TLS, passing a null context where the TLS variant
 * passes a real one.
 */
#include "platform/discord/gateway/ws_transport_impl.h"

namespace velmora::platform {

std::unique_ptr<GatewayTransport> MakePlainGatewayTransport(boost::asio::any_io_executor executor,
                                                            GatewayEndpoint endpoint,
                                                            GatewayTransportOptions options) {
    return std::make_unique<gateway_transport_detail::WsTransport<false>>(
        executor, std::move(endpoint), std::move(options), nullptr, executor);
}

} // namespace velmora::platform
