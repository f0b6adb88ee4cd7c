#pragma once

// The WebSocket transport over a plain or a TLS stream. Included only by
// gateway_transport_ws.cpp and gateway_transport_wss.cpp, one stream type each: Beast's
// WebSocket operations are costly to compile (minutes under the sanitizers for both at once),
// and kept apart the TLS code also stays out of memory when only plain connections are made.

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
            if (Error error = co_await OpenProxyTunnel(socket, *proxy, endpoint_.Host,
                                                       endpoint_.Port, resolver_)) {
                co_return aborted_
                    ? failure("opening the proxy tunnel", asio::error::operation_aborted)
                    : error;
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
        frame.Oversized = false;
        error_code ec;
        do {
            co_await ws_.async_read_some(buffer_, kReadChunk, onError(ec));
            if (ec) {
                // The code is kept even when the closing handshake then fails (a server that
                // drops the socket right after its close frame makes the read end in a reset).
                closeCode_ = static_cast<int>(ws_.reason().code);
                co_return failure("reading from the gateway", ec);
            }
            if (buffer_.size() > kMaxGatewayMessage) {
                frame.Oversized = true;
                buffer_.clear();
            }
        } while (!ws_.is_message_done());
        frame.Binary = ws_.got_binary();
        frame.Data = frame.Oversized ? std::string() : beast::buffers_to_string(buffer_.data());
        buffer_.clear();
        if (buffer_.capacity() > kReadChunk * 4) {
            buffer_.shrink_to_fit(); // a rare big message does not pin its memory
        }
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

    asio::awaitable<void> Close() override {
        error_code ec;
        co_await ws_.async_close(websocket::close_code::normal, onError(ec));
    }

    void Abort() override {
        aborted_ = true;
        resolver_.cancel();
        beast::get_lowest_layer(ws_).close();
    }

    int CloseCode() const override { return closeCode_; }

private:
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
        // Read builds messages itself and drops those over kMaxGatewayMessage.
        ws_.read_message_max(0);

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
