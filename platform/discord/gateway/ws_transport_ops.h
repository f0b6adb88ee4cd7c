#pragma once

// The coroutine members of WsTransport. Each ws_*.cpp includes this and explicitly
// instantiates one or two of them; the declarations below keep every other member from being
// instantiated again wherever one member calls another.

#include "platform/discord/gateway/ws_transport_impl.h"

namespace velmora::platform::gateway_transport_detail {

template <bool Tls>
asio::awaitable<Error> WsTransport<Tls>::Connect(std::optional<ProxyEndpoint> proxy) {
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
        co_return failure("connecting to " + where, aborted_ ? asio::error::operation_aborted : ec);
    }
    socket.socket().set_option(tcp::no_delay(true), ec); // small frames; best effort

    if (proxy) {
        if (Error error = co_await OpenProxyTunnel(socket, *proxy, endpoint_.Host, endpoint_.Port,
                                                   resolver_)) {
            co_return aborted_ ? failure("opening the proxy tunnel", asio::error::operation_aborted)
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

template <bool Tls> asio::awaitable<Error> WsTransport<Tls>::Read(GatewayFrame& frame) {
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

template <bool Tls> asio::awaitable<Error> WsTransport<Tls>::WriteText(const std::string& text) {
    error_code ec;
    co_await ws_.async_write(asio::buffer(text), onError(ec));
    if (ec) {
        co_return failure("sending to the gateway", ec);
    }
    co_return Error{};
}

template <bool Tls> asio::awaitable<void> WsTransport<Tls>::Close() {
    error_code ec;
    co_await ws_.async_close(websocket::close_code::normal, onError(ec));
}

template <bool Tls> asio::awaitable<Error> WsTransport<Tls>::handshakeTls() requires Tls {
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

template <bool Tls> asio::awaitable<Error> WsTransport<Tls>::handshakeWebSocket() {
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
            co_return Error::Fail(what + ": HTTP " + std::to_string(response.result_int()) + " " +
                                  std::string(response.reason()));
        }
        co_return failure(what, aborted_ ? asio::error::operation_aborted : ec);
    }
    ws_.text(true); // everything the client sends is JSON text
    co_return Error{};
}

extern template asio::awaitable<Error> WsTransport<false>::Connect(std::optional<ProxyEndpoint>);
extern template asio::awaitable<Error> WsTransport<true>::Connect(std::optional<ProxyEndpoint>);
extern template asio::awaitable<Error> WsTransport<true>::handshakeTls();
extern template asio::awaitable<Error> WsTransport<false>::handshakeWebSocket();
extern template asio::awaitable<Error> WsTransport<true>::handshakeWebSocket();
extern template asio::awaitable<Error> WsTransport<false>::Read(GatewayFrame&);
extern template asio::awaitable<Error> WsTransport<true>::Read(GatewayFrame&);
extern template asio::awaitable<Error> WsTransport<false>::WriteText(const std::string&);
extern template asio::awaitable<Error> WsTransport<true>::WriteText(const std::string&);
extern template asio::awaitable<void> WsTransport<false>::Close();
extern template asio::awaitable<void> WsTransport<true>::Close();

} // namespace velmora::platform::gateway_transport_detail
