#pragma once

#include "platform/base/result.h"
#include "platform/discord/gateway/gateway_policy.h"
#include "platform/discord/gateway/proxy_tunnel.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace velmora::platform {

// Largest gateway message kept in memory. Discord's are a few kilobytes (a READY of a big bot a
// few hundred); a larger one is read to its end and dropped.
inline constexpr std::size_t kMaxGatewayMessage = std::size_t{8} << 20;

struct GatewayFrame {
    bool Binary = false;
    bool Oversized = false; // longer than kMaxGatewayMessage: dropped, Data is empty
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
    // A message over kMaxGatewayMessage is read and discarded (Oversized set), so the
    // connection goes on.
    virtual boost::asio::awaitable<Error> Read(GatewayFrame& frame) = 0;
    // Sends one text message.
    virtual boost::asio::awaitable<Error> WriteText(const std::string& text) = 0;
    // Sends a close frame (1000) and waits for the server's, within the handshake timeout.
    virtual boost::asio::awaitable<void> Close() = 0;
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
