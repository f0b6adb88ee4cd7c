#pragma once

#include "platform/discord/gateway/gateway_transport.h"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace boost::asio::ssl {
class context;
}

namespace velmora::platform {

// The two transports behind MakeGatewayTransport, each built in its own file (see
// ws_transport_impl.h). The TLS transport keeps `tls`, its stream's context, alive.
std::unique_ptr<GatewayTransport> MakePlainGatewayTransport(boost::asio::any_io_executor executor,
                                                            GatewayEndpoint endpoint,
                                                            GatewayTransportOptions options);
std::unique_ptr<GatewayTransport>
MakeTlsGatewayTransport(boost::asio::any_io_executor executor, GatewayEndpoint endpoint,
                        GatewayTransportOptions options,
                        std::shared_ptr<boost::asio::ssl::context> tls);

} // namespace velmora::platform
