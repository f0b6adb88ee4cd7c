#include "platform/metrics/metrics_server.h"

#include "platform/base/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>

namespace velmora::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A scraper that stops talking is dropped after this long.
constexpr std::chrono::seconds kIdleLimit{30};
constexpr std::size_t kMaxRequestHeader = 8 * 1024;

} // namespace

struct MetricsServer::Impl {
    Impl(std::shared_ptr<Metrics> metricsIn, HealthCheck healthIn)
        : metrics(std::move(metricsIn)), health(std::move(healthIn)), acceptor(io) {}

    http::response<http::string_body> answer(const http::request<http::empty_body>& request);
    asio::awaitable<void> serve(tcp::socket socket);
    asio::awaitable<void> accept();

    std::shared_ptr<Metrics> metrics;
    HealthCheck health;
    asio::io_context io;
    tcp::acceptor acceptor;
    std::thread thread;
};

http::response<http::string_body>
MetricsServer::Impl::answer(const http::request<http::empty_body>& request) {
    http::response<http::string_body> response;
    response.version(request.version());
    response.keep_alive(request.keep_alive());
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    std::string_view target = request.target();
    target = target.substr(0, target.find('?'));
    bool known = target == "/metrics" || target == "/healthz";
    if (!known) {
        response.result(http::status::not_found);
        response.body() = "not found\n";
    } else if (request.method() != http::verb::get && request.method() != http::verb::head) {
        response.result(http::status::method_not_allowed);
        response.set(http::field::allow, "GET, HEAD");
        response.body() = "method not allowed\n";
    } else if (target == "/metrics") {
        response.result(http::status::ok);
        response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
        response.body() = metrics->Text();
    } else {
        HealthReport report = health ? health() : HealthReport{true, ""};
        response.result(report.Healthy ? http::status::ok : http::status::service_unavailable);
        response.body() = report.Healthy ? "ok\n" : report.Reason + "\n";
    }
    response.prepare_payload();
    if (request.method() == http::verb::head)
        response.body().clear(); // Content-Length stays that of the GET
    return response;
}

asio::awaitable<void> MetricsServer::Impl::serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        boost::system::error_code ec;
        http::request_parser<http::empty_body> parser;
        parser.header_limit(kMaxRequestHeader);
        stream.expires_after(kIdleLimit);
        co_await http::async_read(stream, buffer, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            break; // closed, timed out, or not HTTP: nothing to answer
        auto response = answer(parser.get());
        const bool keepAlive = response.keep_alive();
        stream.expires_after(kIdleLimit);
        co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !keepAlive)
            break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> MetricsServer::Impl::accept() {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket =
            co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !acceptor.is_open())
            co_return;
        if (ec) {
            // Out of descriptors, say: the listener stays, the next connection may work.
            log::Logf("[Metrics] accepting a connection failed: {}", ec.message());
            continue;
        }
        asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
}

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MetricsServer::~MetricsServer() {
    if (!impl_->thread.joinable())
        return;
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t MetricsServer::Port() const {
    boost::system::error_code ec;
    auto endpoint = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

Result<std::unique_ptr<MetricsServer>> MetricsServer::Start(const std::string& host,
                                                            std::uint16_t port,
                                                            std::shared_ptr<Metrics> metrics,
                                                            HealthCheck health) {
    auto impl = std::make_unique<Impl>(std::move(metrics), std::move(health));
    const std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                              ":" + std::to_string(port);
    boost::system::error_code ec;
    tcp::resolver resolver(impl->io);
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec)
        return Error::Fail("cannot resolve " + where + ": " + ec.message());
    boost::system::error_code lastError = asio::error::host_not_found;
    for (const auto& entry : results) {
        tcp::acceptor& acceptor = impl->acceptor;
        boost::system::error_code step;
        acceptor.open(entry.endpoint().protocol(), step);
        if (!step)
            acceptor.set_option(tcp::acceptor::reuse_address(true), step);
        if (!step)
            acceptor.bind(entry.endpoint(), step);
        if (!step)
            acceptor.listen(asio::socket_base::max_listen_connections, step);
        if (!step) {
            lastError = {};
            break;
        }
        lastError = step;
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    if (lastError)
        return Error::Fail("cannot listen on " + where + ": " + lastError.message());
    Impl* raw = impl.get();
    asio::co_spawn(raw->io, raw->accept(), asio::detached);
    try {
        raw->thread = std::thread([raw] {
            try {
                raw->io.run();
            } catch (const std::exception& e) {
                log::Logf("[Metrics] the metrics server stopped: {}", e.what());
            }
        });
    } catch (const std::system_error& e) {
        return Error::Fail(std::string("cannot start the metrics thread: ") + e.what());
    }
    return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(impl)));
}

} // namespace velmora::platform
