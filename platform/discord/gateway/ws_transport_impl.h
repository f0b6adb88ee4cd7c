#pragma once

// The WebSocket transport over a plain or a TLS stream. Included only by
// gateway_transport_ws.cpp and gateway_transport_wss.cpp, one stream type each: Beast's
// WebSocket operations are costly to compile (minutes under the sanitizers for both at once),
// and kept apart the TLS code also stays out of memory when only plain connections are made.

#include "platform/discord/gateway/ws_transport.h"

#include "platform/discord/gateway/zlib_inflate.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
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

    asio::awaitable<Error> Connect(std::optional<ProxyEndpoint> proxy) override {
        error_code ec;
        const std::string& host = proxy ? proxy->Host : endpoint_.Host;
        const std::string& port = proxy ? proxy->Port : endpoint_.Port;
        const std::string where = (proxy ? "proxy " : "") + authority(host, port);

        const auto results = co_await resolver_.async_resolve(host, port, onError(ec));
        if (aborted_ || ec) {
            co_return failure("resolving " + where, aborted_ ? asio::error::operation_aborted : ec);
        }
        beast::tcp_stream& socket = beast::get_lowest_layer(ws_);
        co_await socket.async_connect(results, onError(ec));
        if (aborted_ || ec) {
            co_return failure("connecting to " + where,
                              aborted_ ? asio::error::operation_aborted : ec);
        }
        socket.socket().set_option(tcp::no_delay(true), ec); // small frames; best effort

        if (proxy) {
            if (Error error = co_await openTunnel(socket, *proxy)) {
                co_return error;
            }
        }
        if constexpr (Tls) {
            if (Error error = co_await handshakeTls()) {
                co_return error;
            }
        }
        co_return co_await handshakeWebSocket();
    }

    asio::awaitable<Error> Read(GatewayFrame& frame) override {
        buffer_.clear();
        error_code ec;
        co_await ws_.async_read(buffer_, onError(ec));
        if (ec) {
            // The code is kept even when the closing handshake then fails (a server that
            // drops the socket right after its close frame makes the read end in a reset).
            closeCode_ = static_cast<int>(ws_.reason().code);
            co_return failure("reading from the gateway", ec);
        }
        frame.Binary = ws_.got_binary();
        frame.Data = beast::buffers_to_string(buffer_.data());
        co_return Error{};
    }

    asio::awaitable<Error> WriteText(const std::string& text) override {
        error_code ec;
        co_await ws_.async_write(asio::buffer(text), onError(ec));
        if (ec) {
            co_return failure("sending to the gateway", ec);
        }
        co_return Error{};
    }

    void Abort() override {
        aborted_ = true;
        resolver_.cancel();
        beast::get_lowest_layer(ws_).close();
    }

    int CloseCode() const override { return closeCode_; }

private:
    asio::awaitable<Error> openTunnel(beast::tcp_stream& socket, const ProxyEndpoint& proxy) {
        error_code ec;
        const std::string request =
            BuildConnectRequest(endpoint_.Host, endpoint_.Port, proxy.Authorization);
        co_await asio::async_write(socket, asio::buffer(request), onError(ec));
        if (ec) {
            co_return failure("sending CONNECT to the proxy", ec);
        }
        beast::flat_buffer buffer;
        http::response_parser<http::empty_body> parser;
        parser.skip(true); // a CONNECT reply has no body; the tunnel starts after the header
        co_await http::async_read_header(socket, buffer, parser, onError(ec));
        if (ec) {
            co_return failure("reading the proxy's CONNECT reply", ec);
        }
        const auto& response = parser.get();
        if (response.result_int() / 100 != 2) {
            co_return Error::Fail("proxy refused the tunnel to " +
                                  authority(endpoint_.Host, endpoint_.Port) + ": HTTP " +
                                  std::to_string(response.result_int()) + " " +
                                  std::string(response.reason()));
        }
        if (buffer.size() != 0) {
            co_return Error::Fail("proxy sent data before the tunnel was used");
        }
        co_return Error{};
    }

    asio::awaitable<Error> handshakeTls() requires Tls {
        error_code ec;
        auto& stream = ws_.next_layer();
        // SNI names hosts only; an IP literal must not be sent.
        if (!isIpAddress(endpoint_.Host) &&
            SSL_set_tlsext_host_name(stream.native_handle(), endpoint_.Host.c_str()) != 1) {
            co_return Error::Fail("setting the TLS server name failed");
        }
        stream.set_verify_mode(ssl::verify_peer, ec);
        if (!ec) {
            stream.set_verify_callback(ssl::host_name_verification(endpoint_.Host), ec);
        }
        if (ec) {
            co_return failure("setting up certificate verification", ec);
        }
        co_await stream.async_handshake(ssl::stream_base::client, onError(ec));
        if (aborted_ || ec) {
            co_return failure("TLS handshake with " + authority(endpoint_.Host, endpoint_.Port),
                              aborted_ ? asio::error::operation_aborted : ec);
        }
        co_return Error{};
    }

    asio::awaitable<Error> handshakeWebSocket() {
        // Heartbeats watch liveness, so no idle timeout and no pings of our own.
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = options_.HandshakeTimeout;
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        ws_.set_option(websocket::stream_base::decorator(
            [userAgent = options_.UserAgent](websocket::request_type& request) {
                request.set(http::field::user_agent, userAgent);
            }));
        ws_.read_message_max(kMaxInflatedPayload);

        error_code ec;
        websocket::response_type response;
        co_await ws_.async_handshake(response, endpoint_.HostHeader, endpoint_.Target, onError(ec));
        if (aborted_ || ec) {
            const std::string what = "WebSocket handshake with " + endpoint_.HostHeader;
            if (!aborted_ && response.result_int() != 0 &&
                response.result() != http::status::switching_protocols) {
                co_return Error::Fail(what + ": HTTP " + std::to_string(response.result_int()) +
                                      " " + std::string(response.reason()));
            }
            co_return failure(what, aborted_ ? asio::error::operation_aborted : ec);
        }
        ws_.text(true); // everything the client sends is JSON text
        co_return Error{};
    }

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
