// The WebSocket opening handshake.

#include "platform/discord/gateway/ws_transport_impl.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/error.hpp>

namespace velmora::platform::gateway_transport_detail {

asio::awaitable<Error> WsTransport::handshakeWebSocket() {
    // Heartbeats watch liveness, so no idle timeout and no pings of our own.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options_.HandshakeTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [userAgent = options_.UserAgent](websocket::request_type& request) {
            request.set(beast::http::field::user_agent, userAgent);
        }));
    // Read builds messages itself and drops those over kMaxGatewayMessage.
    ws_.read_message_max(0);

    error_code ec;
    websocket::response_type response;
    co_await ws_.async_handshake(response, endpoint_.HostHeader, endpoint_.Target, onError(ec));
    if (aborted_ || ec) {
        const std::string what = "WebSocket handshake with " + endpoint_.HostHeader;
        // Only a handshake error means an answer was read; after a read failure Beast fills in
        // a 500 of its own, which no server sent.
        const bool answered = ec == websocket::condition::handshake_failed;
        if (!aborted_ && answered && response.result_int() != 0 &&
            response.result() != beast::http::status::switching_protocols) {
            co_return Error::Fail(what + ": HTTP " + std::to_string(response.result_int()) + " " +
                                  std::string(response.reason()));
        }
        if (!aborted_ && (ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
                          ec == asio::error::connection_reset)) {
            co_return Error::Fail(what + ": the connection was closed before any answer (" +
                                  ec.message() + ")");
        }
        co_return failure(what, aborted_ ? asio::error::operation_aborted : ec);
    }
    ws_.text(true); // everything the client sends is JSON text
    co_return Error{};
}

} // namespace velmora::platform::gateway_transport_detail
