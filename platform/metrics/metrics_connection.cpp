#include "platform/metrics/metrics_connection.h"

#include "platform/metrics/http_request_head.h"
#include "platform/metrics/status_routes.h"

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A scraper that stops talking (between requests, or while it reads an answer) is dropped after
// this long.
constexpr std::chrono::seconds kIdleLimit{30};
// A request head is whole within this long of its first byte (of the accept, for the first):
// one sent a line at a time would otherwise hold its connection for as long as it likes.
constexpr std::chrono::seconds kHeadLimit{10};
// After this many answers a connection is closed (the last says so), so that none is held for
// ever by a client that asks often enough never to be idle.
constexpr std::size_t kMaxRequestsPerConnection = 100;
constexpr std::size_t kMaxRequestHeader = std::size_t{8} * 1024;
// What is read and dropped of an unread body before closing (see lingerAndClose).
constexpr std::size_t kMaxDrained = std::size_t{64} * 1024;

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kMetricsText = "text/plain; version=0.0.4; charset=utf-8";

// One connection's state. The idle timer's handler holds it weakly, so a connection that has
// ended is not kept alive by a pending wait.
struct Connection {
    explicit Connection(tcp::socket socketIn)
        : socket(std::move(socketIn)), timer(socket.get_executor()) {}

    tcp::socket socket;
    asio::steady_timer timer;
    std::string buffer; // read but not yet served: the rest of a head, or pipelined requests
};

// (Re)starts the time limit of what the connection waits for: when it runs out, the socket is
// closed, which ends the pending read or write with an error.
void startLimit(const std::shared_ptr<Connection>& connection,
                std::chrono::steady_clock::duration limit) {
    connection->timer.expires_after(limit);
    connection->timer.async_wait(
        [weak = std::weak_ptr<Connection>(connection)](const boost::system::error_code& ec) {
            auto self = weak.lock();
            // A wait that had already completed when the timer was restarted is not cancelled:
            // the expiry tells.
            if (ec || !self || self->timer.expiry() > std::chrono::steady_clock::now())
                return;
            boost::system::error_code ignored;
            self->socket.close(ignored);
        });
}

struct Answer {
    int Status = 200;
    std::string_view ContentType = kPlainText;
    std::string Body;
    bool AllowHeader = false;
};

std::string_view reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    default:
        return "Unknown";
    }
}

// The bytes of a response. The Connection header is sent where the version's default differs
// from what happens next (RFC 9112, 9.3); HEAD gets the GET's Content-Length and no body.
std::string serialize(const Answer& answer, int minor, bool keepAlive, bool withBody) {
    std::string out = "HTTP/1." + std::to_string(minor) + " " + std::to_string(answer.Status) +
                      " " + std::string(reasonPhrase(answer.Status)) + "\r\n";
    out += "Content-Type: ";
    out += answer.ContentType;
    out += "\r\nContent-Length: " + std::to_string(answer.Body.size()) + "\r\n";
    if (answer.AllowHeader)
        out += "Allow: GET, HEAD\r\n";
    if (minor == 1 && !keepAlive)
        out += "Connection: close\r\n";
    else if (minor == 0 && keepAlive)
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
    if (withBody)
        out += answer.Body;
    return out;
}

// The path decides first: an unknown path is 404 whatever the method.
Answer route(const RequestHead& request, const Metrics& metrics,
             const MetricsServer::HealthCheck& health) {
    const bool status = IsStatusPath(request.Path);
    if (request.Path != "/metrics" && request.Path != "/healthz" && !status)
        return {404, kPlainText, "not found\n"};
    if (request.Method != "GET" && request.Method != "HEAD")
        return {405, kPlainText, "method not allowed\n", true};
    if (status) {
        StatusDocument page = RenderStatus(request.Path, metrics, health);
        return {200, page.ContentType, std::move(page.Body)};
    }
    if (request.Path == "/metrics")
        return {200, kMetricsText, metrics.Text()};
    HealthReport report = health ? health() : HealthReport{true, ""};
    return report.Healthy ? Answer{200, kPlainText, "ok\n"}
                          : Answer{503, kPlainText, report.Reason + "\n"};
}

// Closes after the client has seen the end of our answer: a close with unread input would send a
// reset, which may destroy the answer in the client's receive queue. So the sending side is shut
// first and what still arrives (an unread body, say) is dropped, up to a limit, until the client
// closes or the idle limit runs out.
asio::awaitable<void> lingerAndClose(std::shared_ptr<Connection> connection) {
    boost::system::error_code ec;
    connection->socket.shutdown(tcp::socket::shutdown_send, ec);
    startLimit(connection, kIdleLimit);
    std::array<char, 4096> scratch;
    for (std::size_t drained = 0; !ec && drained < kMaxDrained;) {
        drained += co_await connection->socket.async_read_some(
            asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    }
    connection->timer.cancel();
    connection->socket.close(ec);
}

} // namespace

asio::awaitable<void> ServeMetricsConnection(tcp::socket socket,
                                             std::shared_ptr<ConnectionSlot> slot,
                                             const Metrics& metrics,
                                             const MetricsServer::HealthCheck& health) {
    auto connection = std::make_shared<Connection>(std::move(socket));
    slot->Close = [weak = std::weak_ptr<Connection>(connection)] {
        if (auto self = weak.lock()) {
            boost::system::error_code ignored;
            self->socket.close(ignored);
        }
    };
    for (std::size_t served = 0;; ++served) {
        boost::system::error_code ec;
        slot->Waiting = true;
        if (served > 0 && connection->buffer.empty()) {
            startLimit(connection, kIdleLimit);
            co_await connection->socket.async_wait(tcp::socket::wait_read,
                                                   asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                break;
        }
        startLimit(connection, kHeadLimit);
        // Completes at once when a pipelined head is already in the buffer.
        const std::size_t headSize = co_await asio::async_read_until(
            connection->socket, asio::dynamic_buffer(connection->buffer, kMaxRequestHeader),
            "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
        std::string response;
        bool keepAlive = false;
        if (ec == asio::error::not_found) {
            response = serialize({431, kPlainText, "request header too large\n"}, 1, false, true);
        } else if (ec) {
            break; // closed or timed out: nothing to answer
        } else {
            auto request =
                ParseRequestHead(std::string_view(connection->buffer).substr(0, headSize));
            connection->buffer.erase(0, headSize);
            if (!request) {
                response = serialize({400, kPlainText, "bad request\n"}, 1, false, true);
            } else {
                // A body is never read, so the connection cannot go on after it.
                keepAlive = request->KeepAlive && !request->HasBody &&
                            served + 1 < kMaxRequestsPerConnection;
                response = serialize(route(*request, metrics, health), request->Minor, keepAlive,
                                     request->Method != "HEAD");
            }
        }
        slot->Waiting = false;
        startLimit(connection, kIdleLimit);
        co_await asio::async_write(connection->socket, asio::buffer(response),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            break;
        if (!keepAlive) {
            slot->Waiting = true;
            co_await lingerAndClose(connection);
            co_return;
        }
    }
    connection->timer.cancel();
    boost::system::error_code ignored;
    connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
}

} // namespace velmora::platform
