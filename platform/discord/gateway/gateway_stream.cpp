/*
 * Carries the WebSocket's bytes over plain TCP or TLS, chosen once at construction by whether a
 * TLS context was given. Reads, writes and teardown each branch on tls_, which wraps the same
 * socket that plain connections use directly. For wss the socket must be connected and
 * HandshakeTls() completed before the WebSocket uses the stream.
 */
#include "platform/discord/gateway/gateway_stream.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <openssl/ssl.h>

namespace velmora::platform {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

// The TLS layer only refers to socket_, so socket_ is declared before it and destroyed after it.
GatewayStream::GatewayStream(executor_type executor, ssl::context* tls) : socket_(executor) {
    if (tls != nullptr) {
        tls_ = std::make_unique<ssl::stream<asio::ip::tcp::socket&>>(socket_, *tls);
    }
}

// Defined here because the header only forward-declares the TLS stream, and unique_ptr needs the
// complete type to delete it.
GatewayStream::~GatewayStream() = default;

void GatewayStream::Close() {
    error_code ignored;
    socket_.close(ignored);
}

// Requires a stream built with a TLS context, as tls_ is used unchecked.
asio::awaitable<GatewayStream::TlsOutcome> GatewayStream::HandshakeTls(const std::string& host) {
    TlsOutcome outcome;
    error_code ec;
    // SNI names hosts only; an IP literal must not be sent.
    asio::ip::make_address(host, ec);
    // Parsing as an address succeeded, so the host is an IP literal.
    const bool literal = !ec;
    if (!literal && SSL_set_tlsext_host_name(tls_->native_handle(), host.c_str()) != 1) {
        outcome.SetupError = "setting the TLS server name failed";
        co_return outcome;
    }
    // Verification must be in place before the handshake, which is when the certificate is
    // checked.
    tls_->set_verify_mode(ssl::verify_peer, ec);
    if (!ec) {
        tls_->set_verify_callback(ssl::host_name_verification(host), ec);
    }
    if (ec) {
        outcome.SetupError = "setting up certificate verification: " + ec.message();
        co_return outcome;
    }
    // A failed handshake lands in outcome.Handshake instead of being thrown.
    co_await tls_->async_handshake(ssl::stream_base::client,
                                   asio::redirect_error(asio::use_awaitable, outcome.Handshake));
    co_return outcome;
}

void GatewayStream::readSome(const MutableBuffers& buffers, IoHandler handler) {
    if (tls_) {
        tls_->async_read_some(buffers, std::move(handler));
    } else {
        socket_.async_read_some(buffers, std::move(handler));
    }
}

void GatewayStream::writeSome(const ConstBuffers& buffers, IoHandler handler) {
    if (tls_) {
        tls_->async_write_some(buffers, std::move(handler));
    } else {
        socket_.async_write_some(buffers, std::move(handler));
    }
}

void GatewayStream::Teardown(boost::beast::role_type role, TeardownHandler handler) {
    // Beast posts within the teardown, which the type-erased handler's executor cannot do;
    // the stream's own executor is the one the handler runs on anyway.
    auto bound = asio::bind_executor(get_executor(), std::move(handler));
    if (tls_) {
        boost::beast::async_teardown(role, *tls_, std::move(bound));
    } else {
        boost::beast::websocket::async_teardown(role, socket_, std::move(bound));
    }
}

void beast_close_socket(GatewayStream& stream) {
    stream.Close();
}

} // namespace velmora::platform
