#pragma once

// The WebSocket transport over a plain or a TLS stream: the class and its small members.
// Beast's WebSocket operations are costly to compile (minutes under the sanitizers for the
// whole class in one file), so the coroutine members live in ws_transport_ops.h and each
// ws_*.cpp builds one or two of them for one stream type. The factories in
// gateway_transport_ws.cpp and gateway_transport_wss.cpp see only this header, and the TLS
// code stays out of memory when only plain connections are made.

#include "platform/discord/gateway/ws_transport.h"

#include "platform/discord/gateway/proxy_connect.h"
#include "platform/discord/gateway/zlib_inflate.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <memory>
#include <type_traits>

namespace velmora::platform {

namespace gateway_transport_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::ip::tcp;

inline constexpr std::size_t kReadChunk = 64 << 10;
using boost::system::error_code;

inline auto onError(error_code& ec) {
    return asio::redirect_error(asio::use_awaitable, ec);
}

inline Error failure(std::string_view what, const error_code& ec) {
    return Error::Fail(std::string(what) + ": " + ec.message());
}

inline bool isIpAddress(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

inline std::string authority(const std::string& host, const std::string& port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

template <bool Tls> class WsTransport final : public GatewayTransport {
public:
    using NextLayer =
        std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

    template <typename... NextLayerArgs>
    WsTransport(asio::any_io_executor executor, GatewayEndpoint endpoint,
                GatewayTransportOptions options, std::shared_ptr<ssl::context> tls,
                NextLayerArgs&&... nextLayerArgs)
        : endpoint_(std::move(endpoint)), options_(std::move(options)), tls_(std::move(tls)),
          ws_(std::forward<NextLayerArgs>(nextLayerArgs)...), resolver_(executor) {}

    // Defined in ws_transport_ops.h and built one operation and stream type per file.
    asio::awaitable<Error> Connect(std::optional<ProxyEndpoint> proxy) override;
    asio::awaitable<Error> Read(GatewayFrame& frame) override;
    asio::awaitable<Error> WriteText(const std::string& text) override;
    asio::awaitable<void> Close() override;

    void Abort() override {
        aborted_ = true;
        resolver_.cancel();
        beast::get_lowest_layer(ws_).close();
    }

    int CloseCode() const override { return closeCode_; }

private:
    asio::awaitable<Error> handshakeTls() requires Tls;
    asio::awaitable<Error> handshakeWebSocket();

    GatewayEndpoint endpoint_;
    GatewayTransportOptions options_;
    std::shared_ptr<ssl::context> tls_; // before ws_: the TLS stream refers to it
    // No permessage-deflate (never offered; payloads are compressed by zlib-stream instead),
    // which leaves Beast's own deflate code out of the build.
    websocket::stream<NextLayer, false> ws_;
    tcp::resolver resolver_;
    beast::flat_buffer buffer_;
    bool aborted_ = false;
    int closeCode_ = 0;
};

} // namespace gateway_transport_detail

} // namespace velmora::platform
