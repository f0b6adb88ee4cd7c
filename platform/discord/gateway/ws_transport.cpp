#include "platform/discord/gateway/ws_transport_impl.h"

namespace velmora::platform {

namespace gateway_transport_detail {

WsTransport::WsTransport(asio::any_io_executor executor, GatewayEndpoint endpoint,
                         GatewayTransportOptions options, std::shared_ptr<asio::ssl::context> tls)
    : endpoint_(std::move(endpoint)), options_(std::move(options)), tls_(std::move(tls)),
      ws_(executor, tls_.get()), resolver_(executor) {}

void WsTransport::Abort() {
    aborted_ = true;
    resolver_.cancel();
    ws_.next_layer().Close();
}

} // namespace gateway_transport_detail

std::unique_ptr<GatewayTransport> MakeWsTransport(boost::asio::any_io_executor executor,
                                                  GatewayEndpoint endpoint,
                                                  GatewayTransportOptions options,
                                                  std::shared_ptr<boost::asio::ssl::context> tls) {
    return std::make_unique<gateway_transport_detail::WsTransport>(
        executor, std::move(endpoint), std::move(options), std::move(tls));
}

} // namespace velmora::platform
