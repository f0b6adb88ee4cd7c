#pragma once

#include "platform/base/result.h"
#include "platform/discord/gateway/proxy_tunnel.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace velmora::platform {

// Opens a tunnel to host:port through the proxy `stream` is already connected to: HTTP
// CONNECT, or SOCKS5 (RFC 1928; user name and password by RFC 1929 when the proxy URL has
// them). For socks5 the host is resolved here with `resolver` (IPv4 preferred) and its address
// is sent; socks5h leaves the name to the proxy. Sets no time limit of its own: the caller bounds
// it by closing the stream. On success the stream carries the tunnel and nothing has been read
// past the proxy's answer.
boost::asio::awaitable<Error> OpenProxyTunnel(boost::asio::ip::tcp::socket& stream,
                                              const ProxyEndpoint& proxy, const std::string& host,
                                              const std::string& port,
                                              boost::asio::ip::tcp::resolver& resolver);

} // namespace velmora::platform
