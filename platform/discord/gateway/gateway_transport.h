#pragma once

#include "platform/discord/gateway/gateway_policy.h"
#include "platform/discord/gateway/proxy_tunnel.h"
#include "platform/base/result.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace velmora::platform {

struct GatewayFrame {
    bool Binary = false;
    std::string Data;
};

// One WebSocket connection to the gateway, plain (ws) or over TLS (wss). Used from the gateway's
// I/O thread only; at most one Read and one WriteText may be pending at a time.
class GatewayTransport {
public:
    virtual ~GatewayTransport() = default;

    // Resolves, connects (tunnelling through the proxy when given), verifies the server's
    // certificate and host name for wss, and performs the WebSocket handshake. It sets no time
    // limit of its own beyond the WebSocket handshake's: callers bound the whole with Abort.
    virtual boost::asio::awaitable<Error> Connect(std::optional<ProxyEndpoint> proxy) = 0;
    // Reads one complete message. After a close frame from the server, CloseCode tells its code.
    virtual boost::asio::awaitable<Error> Read(GatewayFrame& frame) = 0;
    // Sends one text message.
    virtual boost::asio::awaitable<Error> WriteText(const std::string& text) = 0;
    // Sends a close frame with the code and waits for the server's reply (bounded by the
    // closing-handshake limit); a pending Read then ends.
    virtual boost::asio::awaitable<Error> Close(unsigned short code) = 0;
    // Closes the socket at once; pending and later operations fail. Safe to call repeatedly.
    virtual void Abort() = 0;
    // The code of the server's close frame, 0 when none arrived.
    virtual int CloseCode() const = 0;
};

struct GatewayTransportOptions {
    std::chrono::seconds HandshakeTimeout{45}; // WebSocket opening and closing handshakes
    std::string UserAgent;
};

// Fails when the TLS context cannot be set up (for example an unreadable SSL_CERT_FILE).
Result<std::unique_ptr<GatewayTransport>>
MakeGatewayTransport(boost::asio::any_io_executor executor, GatewayEndpoint endpoint,
                     GatewayTransportOptions options);

} // namespace velmora::platform
