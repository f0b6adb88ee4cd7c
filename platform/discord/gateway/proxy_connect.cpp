/*
 * Performs the proxy's side of connection setup on an already connected socket, as coroutines that
 * report failures as Error values. OpenProxyTunnel picks the protocol by the proxy's kind. HTTP
 * sends one CONNECT and checks the status; SOCKS5 optionally resolves the host, negotiates
 * authentication, then sends its connect request. The steps share the one stream and must run in
 * that order, each consuming its reply completely, because any leftover byte would be taken for
 * tunnel data by whatever uses the stream next.
 */
#include "platform/discord/gateway/proxy_connect.h"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <cstdint>

namespace velmora::platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

// Completion errors land in ec instead of being thrown from co_await, so ec has to be tested after
// each operation, before the next one overwrites it.
auto onError(error_code& ec) {
    return asio::redirect_error(asio::use_awaitable, ec);
}

// A colon in the host marks an IPv6 literal, which needs brackets to keep the port apart: "::1"
// and "443" give "[::1]:443", while "example.com" gives "example.com:443".
std::string authority(const std::string& host, const std::string& port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

asio::awaitable<Error> connectTunnel(tcp::socket& stream, const ProxyEndpoint& proxy,
                                     const std::string& host, const std::string& port) {
    error_code ec;
    // Held in a named local because asio::buffer only points at the bytes; the string must live
    // until the write has completed.
    const std::string request = BuildConnectRequest(host, port, proxy.Authorization);
    co_await asio::async_write(stream, asio::buffer(request), onError(ec));
    if (ec) {
        co_return Error::Fail("sending CONNECT to the proxy: " + ec.message());
    }
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    // Without this the parser could expect a body described by the reply's headers.
    parser.skip(true); // a CONNECT reply has no body; the tunnel starts after the header
    co_await http::async_read_header(stream, buffer, parser, onError(ec));
    if (ec) {
        co_return Error::Fail("reading the proxy's CONNECT reply: " + ec.message());
    }
    const auto& response = parser.get();
    // Any 2xx status opens the tunnel: 200 / 100 is 2, whereas 407 / 100 is 4 and is reported as a
    // refusal.
    if (response.result_int() / 100 != 2) {
        co_return Error::Fail("proxy refused the tunnel to " + authority(host, port) + ": HTTP " +
                              std::to_string(response.result_int()) + " " +
                              std::string(response.reason()));
    }
    // The header read may pull in more bytes than the header itself. They would vanish with this
    // local buffer and leave the next protocol layer with a gap, so the tunnel is given up
    // instead.
    if (buffer.size() != 0) {
        co_return Error::Fail("proxy sent data before the tunnel was used");
    }
    co_return Error{};
}

// socks5: the proxy gets an address, so the name is resolved here. IPv4 first, as SOCKS
// proxies without IPv6 are common.
asio::awaitable<Result<std::string>>
resolveForSocks(tcp::resolver& resolver, const std::string& host, const std::string& port) {
    error_code ec;
    const auto results = co_await resolver.async_resolve(host, port, onError(ec));
    // The message depends on which case occurred: ec has text only when the lookup itself failed,
    // not when it returned an empty list.
    if (ec || results.empty()) {
        co_return Error::Fail("resolving " + host + " for the SOCKS5 proxy: " +
                              (ec ? ec.message() : std::string("no address")));
    }
    for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) {
            co_return entry.endpoint().address().to_string();
        }
    }
    // No IPv4 address was found, so the first result, an IPv6 one, is used.
    co_return results.begin()->endpoint().address().to_string();
}

Error socksFailed(const std::string& where, std::string_view step, const error_code& ec) {
    return Error::Fail(where + ": " + std::string(step) + ": " + ec.message());
}

// The greeting, the proxy's choice of method, and the user name and password if it asks.
asio::awaitable<Error> socksAuthenticate(tcp::socket& stream, const ProxyEndpoint& proxy,
                                         const std::string& where) {
    error_code ec;
    const std::string greeting = BuildSocks5Greeting(proxy.Credentials.has_value());
    co_await asio::async_write(stream, asio::buffer(greeting), onError(ec));
    if (ec) {
        co_return socksFailed(where, "sending the greeting", ec);
    }
    std::array<std::uint8_t, 2> choice{};
    // async_read completes only once the whole array is filled or an error occurs, so a reply
    // split over several packets is still read as two bytes.
    co_await asio::async_read(stream, asio::buffer(choice), onError(ec));
    if (ec) {
        co_return socksFailed(where, "reading the chosen method", ec);
    }
    if (choice[0] != 5) {
        co_return Error::Fail(where + " does not speak SOCKS5");
    }
    // Method 2 is user name and password. If the proxy picks it although no credentials were
    // offered, this test fails and the last branch below rejects the choice.
    if (choice[1] == 2 && proxy.Credentials) {
        // A user name or password that does not fit the message is caught here, before anything
        // secret is sent.
        auto auth = BuildSocks5Auth(proxy.Credentials->first, proxy.Credentials->second);
        if (!auth) {
            co_return Error::Fail(where + ": " + auth.error().Text());
        }
        co_await asio::async_write(stream, asio::buffer(*auth), onError(ec));
        if (ec) {
            co_return socksFailed(where, "sending the user name and password", ec);
        }
        std::array<std::uint8_t, 2> status{};
        co_await asio::async_read(stream, asio::buffer(status), onError(ec));
        if (ec) {
            co_return socksFailed(where, "reading the authentication status", ec);
        }
        // The first status byte is the sub-negotiation version and is not checked; the second is
        // zero on success only.
        if (status[1] != 0) {
            co_return Error::Fail(where + " refused the user name and password");
        }
    } else if (choice[1] == 0xff) {
        // 0xff is the proxy's way of saying that no offered method suits it. The hint about
        // credentials is added only when none were configured.
        co_return Error::Fail(where + " accepts none of the offered authentication methods" +
                              (proxy.Credentials ? "" : " (it may want a user name and password)"));
    } else if (choice[1] != 0) {
        // Method 0 needs no further exchange and falls through to success; any other value cannot
        // be carried on with.
        co_return Error::Fail(where + " chose an authentication method that was not offered");
    }
    co_return Error{};
}

// Sends the CONNECT request and reads the whole reply, so the stream is left at the tunnel.
asio::awaitable<Error> socksConnect(tcp::socket& stream, const std::string& connect,
                                    const std::string& where, const std::string& host,
                                    const std::string& port) {
    error_code ec;
    co_await asio::async_write(stream, asio::buffer(connect), onError(ec));
    if (ec) {
        co_return socksFailed(where, "sending the CONNECT request", ec);
    }
    // Reply: version, code, reserved, address type; then the bound address and port.
    std::array<std::uint8_t, 4> head{};
    // Only the four fixed bytes are read first, since the length of what follows depends on the
    // address type in the last of them.
    co_await asio::async_read(stream, asio::buffer(head), onError(ec));
    if (ec) {
        co_return socksFailed(where, "reading the CONNECT reply", ec);
    }
    if (head[0] != 5) {
        co_return Error::Fail(where + " sent a malformed CONNECT reply");
    }
    // A refusal is reported without reading the rest of the reply, so the stream cannot be reused
    // after this error.
    if (head[1] != 0) {
        co_return Error::Fail(where + " refused the tunnel to " + authority(host, port) + ": " +
                              Socks5ReplyText(head[1]));
    }
    // Counts the bytes still to come: 2 + 4 = 6 for an IPv4 address and 2 + 16 = 18 for IPv6. For
    // a name, its length byte is read first, so a 9-byte name gives 2 + 9 = 11.
    std::size_t rest = 2; // the port
    switch (head[3]) {
    case 1:
        rest += 4;
        break;
    case 4:
        rest += 16;
        break;
    case 3: {
        std::array<std::uint8_t, 1> length{};
        co_await asio::async_read(stream, asio::buffer(length), onError(ec));
        if (ec) {
            co_return socksFailed(where, "reading the CONNECT reply", ec);
        }
        rest += length[0];
        break;
    }
    default:
        co_return Error::Fail(where + " sent a malformed CONNECT reply");
    }
    // Sized for the longest case, a 255-byte name and the port, so rest cannot exceed it whatever
    // length the proxy sends.
    std::array<std::uint8_t, 2 + 255> bound{};
    // The bound address is not used, but it must be taken off the stream; otherwise its bytes
    // would come first in the tunnel.
    co_await asio::async_read(stream, asio::buffer(bound.data(), rest), onError(ec));
    if (ec) {
        co_return socksFailed(where, "reading the CONNECT reply", ec);
    }
    co_return Error{};
}

asio::awaitable<Error> socksTunnel(tcp::socket& stream, const ProxyEndpoint& proxy,
                                   const std::string& host, const std::string& port,
                                   tcp::resolver& resolver) {
    const std::string where = "SOCKS5 proxy " + authority(proxy.Host, proxy.Port);
    std::string target = host;
    // Socks5h skips this and keeps the host as given, which leaves the lookup to the proxy.
    if (proxy.Kind == ProxyKind::Socks5) {
        auto address = co_await resolveForSocks(resolver, host, port);
        if (!address) {
            co_return address.error();
        }
        target = std::move(*address);
    }
    // Built before any byte is exchanged, so a bad port or an overlong host name fails without
    // starting the handshake.
    auto connect = BuildSocks5Connect(target, port);
    if (!connect) {
        co_return Error::Fail(where + ": " + connect.error().Text());
    }
    // An Error tests true when it holds a failure, so the connect request goes out only after
    // authentication has succeeded.
    if (Error error = co_await socksAuthenticate(stream, proxy, where)) {
        co_return error;
    }
    co_return co_await socksConnect(stream, *connect, where, host, port);
}

} // namespace

asio::awaitable<Error> OpenProxyTunnel(tcp::socket& stream, const ProxyEndpoint& proxy,
                                       const std::string& host, const std::string& port,
                                       tcp::resolver& resolver) {
    // Every kind other than HttpConnect takes the SOCKS5 path, so a new kind would need its own
    // branch here.
    if (proxy.Kind == ProxyKind::HttpConnect) {
        co_return co_await connectTunnel(stream, proxy, host, port);
    }
    co_return co_await socksTunnel(stream, proxy, host, port, resolver);
}

} // namespace velmora::platform
