#include "tests/unit/support/fake_gateway.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace velmora::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
using asio::ip::tcp;

struct Peer::Connection {
    explicit Connection(tcp::socket socket) : ws(std::move(socket)) {}
    beast::websocket::stream<tcp::socket> ws;
};

Peer::Peer(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
Peer::~Peer() = default;

bool Peer::Accept() {
    beast::error_code ec;
    connection_->ws.accept(ec);
    return !ec;
}

void Peer::Send(const json::value& payload) {
    beast::error_code ec;
    connection_->ws.text(true);
    connection_->ws.write(asio::buffer(json::serialize(payload)), ec);
}

std::optional<json::object> Peer::Receive() {
    for (;;) {
        beast::flat_buffer buffer;
        beast::error_code ec;
        connection_->ws.read(buffer, ec);
        if (ec) {
            CloseCode = connection_->ws.reason().code;
            return std::nullopt;
        }
        auto payload = json::parse(beast::buffers_to_string(buffer.data())).as_object();
        if (payload.at("op").as_int64() == 1) {
            Send({{"op", 11}});
            continue;
        }
        return payload;
    }
}

struct FakeGateway::Listener {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

FakeGateway::FakeGateway(std::vector<Script> scripts)
    : scripts_(std::move(scripts)), listener_(std::make_unique<Listener>()) {
    port_ = listener_->acceptor.local_endpoint().port();
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeGateway::~FakeGateway() {
    stopping_ = true;
    // Wakes the blocking accept.
    beast::error_code ec;
    tcp::socket poke(listener_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    acceptThread_.join();
    for (std::thread& thread : peers_) {
        thread.join();
    }
}

void FakeGateway::acceptLoop() {
    for (;;) {
        beast::error_code ec;
        tcp::socket socket(listener_->io);
        listener_->acceptor.accept(socket, ec);
        if (stopping_ || ec) {
            return;
        }
        std::size_t index = 0;
        {
            std::lock_guard lock(mutex_);
            index = static_cast<std::size_t>(connections_++);
        }
        if (index >= scripts_.size()) {
            continue; // the socket closes here
        }
        peers_.emplace_back([this, index, socket = std::move(socket)]() mutable {
            Peer peer(std::make_unique<Peer::Connection>(std::move(socket)));
            if (peer.Accept()) {
                scripts_[index](peer);
            }
        });
    }
}

} // namespace velmora::testsupport
