#pragma once

// A scripted WebSocket gateway on 127.0.0.1 for the gateway client's unit tests. Beast's server
// side is built in fake_gateway.cpp alone: it is as costly to compile as the client's transport.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmora::testsupport {

// One accepted gateway connection, seen from the server.
class Peer {
public:
    struct Connection;
    explicit Peer(std::unique_ptr<Connection> connection);
    ~Peer();

    bool Accept();
    void Send(const boost::json::value& payload);
    void Hello() { Send({{"op", 10}, {"d", {{"heartbeat_interval", 45000}}}}); }
    void Dispatch(std::string_view type, boost::json::value data) {
        Send({{"op", 0}, {"t", type}, {"s", ++seq_}, {"d", std::move(data)}});
    }
    void Message(std::string_view content) {
        Dispatch("MESSAGE_CREATE", {{"channel_id", "1"},
                                    {"content", content},
                                    {"author", {{"username", "carol"}}},
                                    {"attachments", boost::json::array()}});
    }
    // The next payload other than a heartbeat (answered); nullopt once the client closed.
    std::optional<boost::json::object> Receive();
    std::int64_t ReceiveOp() {
        auto payload = Receive();
        return payload ? payload->at("op").as_int64() : -1;
    }
    void HoldUntilClosed() {
        while (Receive()) {
        }
    }

    int CloseCode = 0; // of the client's close frame; 0 for an abrupt end

private:
    std::unique_ptr<Connection> connection_;
    std::int64_t seq_ = 0;
};

// Runs scripts[i] for the i-th connection, each on a thread of its own; later connections are
// refused by closing them.
class FakeGateway {
public:
    using Script = std::function<void(Peer&)>;

    explicit FakeGateway(std::vector<Script> scripts);
    ~FakeGateway();
    std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

    int Connections() {
        std::lock_guard lock(mutex_);
        return connections_;
    }

private:
    struct Listener;
    void acceptLoop();

    std::vector<Script> scripts_;
    std::unique_ptr<Listener> listener_;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    int connections_ = 0;
    std::thread acceptThread_;
    std::vector<std::thread> peers_;
};

} // namespace velmora::testsupport
