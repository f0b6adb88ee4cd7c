#pragma once

// The WebSocket transport: the class behind MakeWsTransport. Beast's WebSocket operations are
// costly to compile, so each coroutine member is built in its own ws_*.cpp; only those files
// and ws_transport.cpp see this header.

#include "platform/discord/gateway/gateway_stream.h"
#include "platform/discord/gateway/ws_transport.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <memory>

namespace velmora::platform::gateway_transport_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

inline constexpr std::size_t kReadChunk = 64 << 10;

inline auto onError(error_code& ec) {
    return asio::redirect_error(asio::use_awaitable, ec);
}

inline Error failure(std::string_view what, const error_code& ec) {
    return Error::Fail(std::string(what) + ": " + ec.message());
}

inline std::string authority(const std::string& host, const std::string& port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

class WsTransport final : public GatewayTransport {
public:
    WsTransport(asio::any_io_executor executor, GatewayEndpoint endpoint,
                GatewayTransportOptions options, std::shared_ptr<asio::ssl::context> tls);

    asio::awaitable<Error> Connect(std::optional<ProxyEndpoint> proxy) override; // ws_connect.cpp
    asio::awaitable<Error> Read(GatewayFrame& frame) override;                   // ws_read.cpp
    asio::awaitable<Error> WriteText(const std::string& text) override;          // ws_write.cpp
    asio::awaitable<void> Close() override;                                      // ws_close.cpp
    void Abort() override;
    int CloseCode() const override { return closeCode_; }

private:
    asio::awaitable<Error> handshakeWebSocket(); // ws_upgrade.cpp

    GatewayEndpoint endpoint_;
    GatewayTransportOptions options_;
    std::shared_ptr<asio::ssl::context> tls_; // before ws_: its TLS stream refers to it
    // No permessage-deflate (never offered; payloads are compressed by zlib-stream instead),
    // which leaves Beast's own deflate code out of the build.
    websocket::stream<GatewayStream, false> ws_;
    tcp::resolver resolver_;
    beast::flat_buffer buffer_;
    bool aborted_ = false;
    int closeCode_ = 0;
};

} // namespace velmora::platform::gateway_transport_detail
