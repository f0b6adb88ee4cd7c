#pragma once

#include "platform/discord/gateway/gateway_transport.h"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace boost::asio::ssl {
class context;
}

namespace velmora::platform {

// The transport behind MakeGatewayTransport: plain (ws) when `tls` is null, else TLS (wss) with
// `tls` as its context, which it keeps alive.
std::unique_ptr<GatewayTransport> MakeWsTransport(boost::asio::any_io_executor executor,
                                                  GatewayEndpoint endpoint,
                                                  GatewayTransportOptions options,
                                                  std::shared_ptr<boost::asio::ssl::context> tls);

} // namespace velmora::platform
