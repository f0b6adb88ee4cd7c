// Resolving, connecting, the proxy tunnel and TLS: everything before the WebSocket handshake.

#include "platform/discord/gateway/proxy_connect.h"
#include "platform/discord/gateway/ws_transport_impl.h"

#include <boost/asio/connect.hpp>

namespace velmora::platform::gateway_transport_detail {

asio::awaitable<Error> WsTransport::Connect(std::optional<ProxyEndpoint> proxy) {
    error_code ec;
    const std::string& host = proxy ? proxy->Host : endpoint_.Host;
    const std::string& port = proxy ? proxy->Port : endpoint_.Port;
    const std::string where = (proxy ? "proxy " : "") + authority(host, port);

    const auto results = co_await resolver_.async_resolve(host, port, onError(ec));
    if (aborted_ || ec) {
        co_return failure("resolving " + where, aborted_ ? asio::error::operation_aborted : ec);
    }
    GatewayStream& stream = ws_.next_layer();
    tcp::socket& socket = stream.Socket();
    co_await asio::async_connect(socket, results, onError(ec));
    if (aborted_ || ec) {
        co_return failure("connecting to " + where, aborted_ ? asio::error::operation_aborted : ec);
    }
    socket.set_option(tcp::no_delay(true), ec); // small frames; best effort

    if (proxy) {
        if (Error error = co_await OpenProxyTunnel(socket, *proxy, endpoint_.Host, endpoint_.Port,
                                                   resolver_)) {
            co_return aborted_ ? failure("opening the proxy tunnel", asio::error::operation_aborted)
                               : error;
        }
    }
    if (stream.Secure()) {
        GatewayStream::TlsOutcome tls = co_await stream.HandshakeTls(endpoint_.Host);
        if (!tls.SetupError.empty()) {
            co_return Error::Fail(tls.SetupError);
        }
        if (aborted_ || tls.Handshake) {
            co_return failure("TLS handshake with " + authority(endpoint_.Host, endpoint_.Port),
                              aborted_ ? asio::error::operation_aborted : tls.Handshake);
        }
    }
    co_return co_await handshakeWebSocket();
}

} // namespace velmora::platform::gateway_transport_detail
