#pragma once

// The byte stream under the gateway's WebSocket: a TCP socket, with TLS over it for wss.
// Beast's WebSocket code is generic over its stream and costly to build; handing it this one
// type, whose reads and writes go on through a type-erased handler, builds that code once for
// both kinds of connection and keeps OpenSSL's stream operations out of every WebSocket
// operation (they are built once, in gateway_stream.cpp).

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
template <typename Stream> class stream;
} // namespace boost::asio::ssl

namespace velmora::platform {

class GatewayStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using error_code = boost::system::error_code;
    using IoHandler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;
    using TeardownHandler = boost::asio::any_completion_handler<void(error_code)>;

    // At most this many buffers of a sequence go on per call. A read or write may move fewer
    // bytes than asked, so a longer sequence only takes more calls.
    static constexpr std::size_t kMaxBuffers = 16;
    template <typename Buffer> struct BufferList {
        std::array<Buffer, kMaxBuffers> Items{};
        std::size_t Count = 0;
        const Buffer* begin() const { return Items.data(); }
        const Buffer* end() const { return Items.data() + Count; }
    };
    using MutableBuffers = BufferList<boost::asio::mutable_buffer>;
    using ConstBuffers = BufferList<boost::asio::const_buffer>;

    // `tls` null: plain TCP. The context must outlive the stream.
    GatewayStream(executor_type executor, boost::asio::ssl::context* tls);
    ~GatewayStream();
    GatewayStream(const GatewayStream&) = delete;
    GatewayStream& operator=(const GatewayStream&) = delete;

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    // The TCP connection: connected, and tunnelled through a proxy, before the TLS handshake.
    boost::asio::ip::tcp::socket& Socket() { return socket_; }
    bool Secure() const { return tls_ != nullptr; }

    // wss only: server name (SNI, unless `host` is an IP literal) and certificate checks for
    // `host`, then the handshake. SetupError says what could not be set up; Handshake is the
    // handshake's own outcome.
    struct TlsOutcome {
        std::string SetupError;
        error_code Handshake;
    };
    boost::asio::awaitable<TlsOutcome> HandshakeTls(const std::string& host);

    // Closes the socket at once; pending operations fail. Safe to call repeatedly.
    void Close();

    // The stream interface Beast expects.
    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [](IoHandler handler, GatewayStream* self, MutableBuffers list) {
                self->readSome(list, std::move(handler));
            },
            token, this, collect<boost::asio::mutable_buffer>(buffers));
    }
    template <typename Buffers, typename Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [](IoHandler handler, GatewayStream* self, ConstBuffers list) {
                self->writeSome(list, std::move(handler));
            },
            token, this, collect<boost::asio::const_buffer>(buffers));
    }

    // The closing of the connection after the WebSocket close: TLS shutdown for wss, then TCP.
    void Teardown(boost::beast::role_type role, TeardownHandler handler);

private:
    template <typename Buffer, typename Sequence>
    static BufferList<Buffer> collect(const Sequence& buffers) {
        BufferList<Buffer> list;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && list.Count < kMaxBuffers; ++it) {
            Buffer buffer(*it);
            if (buffer.size() != 0) {
                list.Items[list.Count++] = buffer;
            }
        }
        return list;
    }
    void readSome(const MutableBuffers& buffers, IoHandler handler);
    void writeSome(const ConstBuffers& buffers, IoHandler handler);

    boost::asio::ip::tcp::socket socket_;
    std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_; // over socket_
};

// Found by Beast through argument-dependent lookup.
template <typename Handler>
void async_teardown(boost::beast::role_type role, GatewayStream& stream, Handler&& handler) {
    stream.Teardown(role, GatewayStream::TeardownHandler(std::forward<Handler>(handler)));
}
void beast_close_socket(GatewayStream& stream);

} // namespace velmora::platform
